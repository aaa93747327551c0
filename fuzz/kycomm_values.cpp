// Bytes received from the other end of the GUI link, walked value by value
// with every class loaded (the window-state snapshot included). Whatever
// loads must store again, with a header size that matches its body, and load
// and store to the same bytes a second time; the snapshot's change-only form
// must be a well-formed value too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "guilink/values/kycomm_messages.hpp"

namespace {

std::vector<unsigned char> StoreOf(KyCommValue& value, bool changesOnly) {
  static std::vector<unsigned char> scratch(1 << 18);
  KyCommOutput out(scratch.data(), scratch.size());
  if (changesOnly) {
    value.StoreChanges(out);
  } else {
    static_cast<const KyCommValue&>(value).Store(out);
  }
  return std::vector<unsigned char>(scratch.begin(), scratch.begin() + out.Used());
}

void Check(KyCommValue& value) {
  std::vector<unsigned char> first = StoreOf(value, false);
  if (first.empty()) return;  // a body the 16-bit size cannot announce
  if (first.size() != value.CommBodySize() + 4) std::abort();
  if ((size_t(first[0]) | size_t(first[1]) << 8) != first.size() - 4) std::abort();
  auto again = KyCommNewValue(value.CommClassID());
  KyCommInput in(first.data(), first.size());
  again->Load(in);
  if (again->Error() || in.Avail() != 0) std::abort();
  if (StoreOf(*again, false) != first) std::abort();
  std::vector<unsigned char> changes = StoreOf(*again, true);
  if (!changes.empty()) {
    KyCommInput cin(changes.data(), changes.size());
    auto target = KyCommNewValue(value.CommClassID());
    target->Load(cin);
    if (target->Error() || cin.Avail() != 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KyCommReceive(data, size, [](int) { return true; }, Check);
  // The same bytes as the body of a snapshot.
  KyCommWindowState state;
  KyCommInput in(data, size);
  state.CommInput(in);
  Check(state);
  return 0;
}
