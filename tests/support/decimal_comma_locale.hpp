// Puts the C library's number formatting under de_DE (a decimal comma), as
// GTK's start-up does on such a desktop, for the life of the object; the
// previous LC_NUMERIC comes back after. `active()` is false when the locale
// is not installed (scripts/setup.sh generates it).
#pragma once

#include <clocale>
#include <string>

namespace quill::testing {

class DecimalCommaLocale {
public:
    DecimalCommaLocale() {
        if (const char* now = std::setlocale(LC_NUMERIC, nullptr)) previous_ = now;
        active_ = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    }
    ~DecimalCommaLocale() { std::setlocale(LC_NUMERIC, previous_.c_str()); }
    DecimalCommaLocale(const DecimalCommaLocale&) = delete;
    DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;

    bool active() const { return active_; }

private:
    std::string previous_ = "C";
    bool active_ = false;
};

}  // namespace quill::testing
