// SPDX-License-Identifier: MIT
// The system's texts are CP1252 bytes; people read UTF-8.
#pragma once
#include <string>
#include <string_view>

namespace platform {

std::string cp1252_to_utf8(std::string_view cp1252);

}  // namespace platform
