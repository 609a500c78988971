// Searches of the simulated firmware's call log, so scenario tests state what
// they look for instead of walking the log by hand.
#pragma once

#include <string_view>
#include <vector>

#include "sim/uefi_core/firmware.h"

namespace test {

struct CallMatch {
  std::string_view Service;        // the log name, e.g. "LocateProtocol"
  std::string_view ArgsHave = {};  // a text the arguments must contain; empty: any
  bool OutsideNotify = false;      // leave out calls made from notification functions
};

inline bool Matches(const sim::CallRecord &Call, const CallMatch &Match) {
  return Call.Service == Match.Service && Call.Args.find(Match.ArgsHave) != std::string::npos &&
         !(Match.OutsideNotify && Call.InNotify);
}

// Index in the call log of the first matching call at or after From, or
// sim::Firmware::npos.
inline size_t FindCall(const sim::Firmware &Fw, const CallMatch &Match, size_t From = 0) {
  const std::vector<sim::CallRecord> &Log = Fw.CallLog();
  for (size_t Index = From; Index < Log.size(); Index++) {
    if (Matches(Log[Index], Match)) return Index;
  }
  return sim::Firmware::npos;
}

// Every matching call, in log order.
inline std::vector<sim::CallRecord> FindCalls(const sim::Firmware &Fw, const CallMatch &Match) {
  std::vector<sim::CallRecord> Found;
  for (const sim::CallRecord &Call : Fw.CallLog()) {
    if (Matches(Call, Match)) Found.push_back(Call);
  }
  return Found;
}

// The calls some other service call encloses: during StartImage, the ones the
// started image made.
inline std::vector<sim::CallRecord> NestedCalls(const sim::Firmware &Fw) {
  std::vector<sim::CallRecord> Found;
  for (const sim::CallRecord &Call : Fw.CallLog()) {
    if (Call.Depth != 0) Found.push_back(Call);
  }
  return Found;
}

}  // namespace test
