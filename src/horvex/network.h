// SPDX-License-Identifier: MIT
// The terminal network engine of libquorvan, which may hold the same serial
// line. Bound by name when libhorvex is loaded. quorvan.h is not included:
// its AbrePorta would clash with ours in the same translation unit; the two
// imports are declared the way it declares them.
#pragma once
#include <cstdint>

#include "quorvan_api.h"

extern "C" QUORVAN_API int32_t QUORVAN_CALL StartCom(void);
extern "C" QUORVAN_API int32_t QUORVAN_CALL EndCom(void);
