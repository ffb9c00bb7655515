// SPDX-License-Identifier: MIT
// In-process tests link these StartCom and EndCom instead of libquorvan's
// engine: each call is written to the journal and to the log of every
// fakeplug line, so tests see where it falls among the port operations.
#pragma once
#include <string>
#include <vector>

namespace network_stand_in {
std::vector<std::string>& journal();
}
