// The terminal network engine of libquorvan, which may hold the same serial
// line. Bound by name when libhorvex is loaded. quorvan.h is not included:
// its AbrePorta would clash with ours in the same translation unit.
#pragma once
#include <cstdint>

extern "C" int32_t StartCom(void);
extern "C" int32_t EndCom(void);
