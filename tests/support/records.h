// SPDX-License-Identifier: MIT
// The records of the libraries' logs as a test reads them: each ends in CR LF
// and, in excecoes.txt, with " - <time>", a time whose value no test knows.
#pragma once
#include <cctype>
#include <string>
#include <vector>

namespace testsupport {

// "Tue Mar 02 09:15:00 2004": the record time's shape, whatever the clock says.
inline bool IsRecordTime(const std::string& t) {
  const std::string shape = "AAA AAA 00 00:00:00 0000";
  if (t.size() != shape.size()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    const bool ok = shape[i] == '0' ? std::isdigit(c) != 0
                    : shape[i] == 'A' ? std::isalpha(c) != 0
                                      : t[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// The log's records, each without its " - <time>" tail; empty when a record
// lacks that tail.
inline std::vector<std::string> RecordTexts(const std::string& log) {
  std::vector<std::string> texts;
  size_t at = 0;
  while (at < log.size()) {
    const size_t end = log.find("\r\n", at);
    if (end == std::string::npos || end - at < 27) return {};
    const std::string record = log.substr(at, end - at);
    const std::string tail = record.substr(record.size() - 27);
    if (tail.compare(0, 3, " - ") != 0 || !IsRecordTime(tail.substr(3))) return {};
    texts.push_back(record.substr(0, record.size() - 27));
    at = end + 2;
  }
  return texts;
}

}  // namespace testsupport
