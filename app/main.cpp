/*
 * Hands the whole process to quill::run and exits with status 0 once it returns.
 */
#include "lib/run.hpp"

int main() { quill::run(); }
