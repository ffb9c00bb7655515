// SPDX-License-Identifier: MIT
#include "tests/horvex/network_stand_in.h"

#include <cstdint>

#include "tests/horvex/fake_line.h"

namespace network_stand_in {

std::vector<std::string>& journal() {
  static std::vector<std::string> calls;
  return calls;
}

namespace {
int32_t record(const char* call) {
  journal().push_back(call);
  for (auto& entry : fakeplug::lines()) entry.second->log.push_back(call);
  return 0;
}
}  // namespace

}  // namespace network_stand_in

extern "C" int32_t StartCom(void) { return network_stand_in::record("StartCom"); }
extern "C" int32_t EndCom(void) { return network_stand_in::record("EndCom"); }
