// An independent reading of a STATS row's fields, written out byte by byte
// and as plainly as possible, against which the reader in
// src/collector/stats.cpp is checked (the unit suite's sweep and the
// stats_reader fuzz target). It shares no code with that reader on
// purpose: change both together, or neither. Only the standard library, so
// any test or fuzz target can include it. Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::collector::reference {

// The fields of a trimmed row (no line feed, no white space at its ends):
// a field opening with a double quote runs to the quote that no backslash
// escapes, which must end the row or come before ";", and loses its
// quoting (\" is ", other backslash pairs stay); a row with broken quoting
// is split at every ";". The sixth field takes the rest of the row unless
// it is wholly quoted. Fewer than six fields is the reader's "insufficient
// parts" with that count.
inline std::vector<std::string> StatFields(std::string_view row) {
  auto plain = [&] {
    std::vector<std::string> f(1);
    for (const char c : row) {
      if (c == ';' && f.size() < 6) {
        f.emplace_back();
      } else {
        f.back() += c;
      }
    }
    return f;
  };
  std::vector<std::string> f;
  size_t i = 0;
  for (;;) {
    if (i < row.size() && row[i] == '"') {
      std::string field;
      size_t j = i + 1;
      for (; j < row.size() && row[j] != '"'; ++j) {
        if (row[j] == '\\' && j + 1 < row.size()) {
          if (row[j + 1] != '"') field += '\\';
          field += row[++j];
        } else {
          field += row[j];
        }
      }
      if (j >= row.size()) return plain();
      if (j + 1 == row.size()) {
        f.push_back(field);
        return f;
      }
      if (row[j + 1] != ';') return plain();
      if (f.size() == 5) {  // a seventh field: the sixth is the rest as it stands
        f.emplace_back(row.substr(i));
        return f;
      }
      f.push_back(field);
      i = j + 2;
      continue;
    }
    const size_t semi = row.find(';', i);
    if (semi == std::string_view::npos || f.size() == 5) {
      f.emplace_back(row.substr(i));
      return f;
    }
    f.emplace_back(row.substr(i, semi - i));
    i = semi + 1;
  }
}

}  // namespace vantorel::collector::reference
