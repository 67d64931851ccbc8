// UUID texts as the system writes them.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kit {

// True for a lowercase UUID text: 36 bytes, "-" at 8, 13, 18 and 23, [0-9a-f]
// elsewhere. Upper-case hexadecimal is refused; version and variant digits are
// not checked.
bool is_lowercase_uuid(std::string_view text);

// A random version-4 UUID, lowercase and hyphenated, from the kernel's
// random source; the errno of getrandom when it fails.
std::expected<std::string, int> random_uuid_v4();

// The same in its simple form: 32 lowercase hexadecimal digits, no hyphens.
std::expected<std::string, int> random_uuid_simple();

}  // namespace kit
