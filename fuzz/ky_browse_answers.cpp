// Answer areas of a browse as the transport stored them: the request,
// then answers of any stated length. The stations are read only from the
// answers that arrived, within the bytes filled in.
//
// Input: u16 number of answers reported, u8 names per answer, then the
// buffer (request and answers).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/kyconnection.hpp"
#include "input_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzin::InputReader in(data, size);
  const unsigned answers = in.U16();
  const unsigned names = in.U8();
  const std::string rest = in.Rest();
  // Exactly the filled bytes, so that a read beyond them is caught.
  std::vector<uint8_t> buffer(rest.begin(), rest.end());
  KyList<KyStation*>* list =
      KyParseBrowseAnswers(buffer.empty() ? nullptr : buffer.data(), buffer.size(), answers, names);
  if (list != nullptr) {
    if (list->GetCount() <= 0) abort();
    for (int i = 0; i < list->GetCount(); ++i) {
      KyStation* s = list->GetAt(i);
      if (std::strlen(s->GetName()) > 32 || s->GetNametype() > 31) abort();
      delete s;
    }
    delete list;
  }
  return 0;
}
