// Type K thermocouple conversion: microvolts to tenths of a degree Celsius by
// the built-in reference table (IEC 60584-1, ITS-90, 0..1372 degC).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace torvane {

class ErrLog;
class DebugLog;

// Table voltages in microvolts; entry t is E(t) at t degC. Empty until the
// start of the bus master loads the built-in table into it.
extern std::vector<int32_t> rdoVa;

// The built-in table text: "t,E\n" for t = 0..1372.
std::string_view RdoTableText();

// Appends the voltages of a table text (RdoTableText() for the built-in one)
// to `va`. A row whose temperature is not its row number, or whose voltage is
// not a number, is logged to `err` and ends loading (the rows before it
// stay); a whole table is reported on `debug`.
void loadRdoCsv_str(std::string_view text, std::vector<int32_t>& va, ErrLog& err, DebugLog& debug);

struct BinarySearchResult {
  int steps = 0;      // halving steps taken
  size_t index = 0;   // found index, or the lower neighbour of the target
  int32_t value = 0;  // dats[index]
  bool found = false;
};

// Search by halving in an ascending, non-empty list. Without a match the
// index is that of the entry just below the target (clamped to the ends).
BinarySearchResult BinarySearch(std::span<const int32_t> dats, int32_t target);

// Temperature in tenths of degC for `mVy` microvolts: 10*t at a table entry,
// otherwise 10*t plus the truncated tenth between t and t+1 (single-precision
// fraction); below the table 0, above it 10 * the last index. An empty table
// gives 0. The search is written to `debug` when one is given.
int32_t CalcRdoWd(std::span<const int32_t> va, int32_t mVy, DebugLog* debug = nullptr);

}  // namespace torvane
