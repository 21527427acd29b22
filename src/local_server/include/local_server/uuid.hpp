// Random version-4 UUIDs as canonical text: 36 characters, lower-case
// hexadecimal with hyphens after the 8th, 12th, 16th and 20th digit
// ("3f1c2a9e-07d4-4b6a-9c1e-5b2f8d0a7e43"). The bytes come from the system
// random source (getrandom), which each thread reads 4 KiB at a time: a
// server makes one id per request, and a system call for each (OpenSSL's
// generator asks for the process id on every call) was a measurable part of
// a request's cost. Bytes are wiped once used, and a forked child never
// reuses its parent's. A random source that fails is a fatal fault.
//
// Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace quill::local_server {

std::string new_uuid_v4();

// True for the canonical lower-case text of a version-4, variant-1 UUID.
bool is_uuid_v4_text(std::string_view text);

}  // namespace quill::local_server
