// The KyXml parser and loader on a hostile document, with the small schema of
// the KyXml tests: plain and strict loads, with and without a file key. A
// document that loads is stored and loaded again: the plain store of what
// was loaded must load without loss and store to the same text.
//
// Input: a flag byte (bit 0 strict, bit 1 a file key, bits 2-3 the tag
// format of the stores, bit 4 a protected store and load as well), then the
// document.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/kyxml/tests/test_schema.hpp"
#include "input_reader.hpp"
#include "kyxml_fuzz_support.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kyxmlfuzz::QuietSetUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzin::InputReader in(data, size);
  const uint8_t flags = in.U8();
  const std::string text = in.Rest();
  const char* key = (flags & 2) ? "k3y" : nullptr;
  const unsigned tagFormat = (flags >> 2) & 3;

  kyxml_test::TestConfig config;
  kyxmlfuzz::Silence silence(config);
  fuzzin::ExactBlock document = fuzzin::CText(text);
  const unsigned loaded = config.Load(document.chars(), flags & 1, key);
  if (loaded != 0 && loaded != kyxmlfuzz::kLoadDropped) return 0;
  config.SetTagFormat(tagFormat == 1 ? 0 : tagFormat);
  kyxmlfuzz::CheckPlainRoundTrip<kyxml_test::TestConfig>(config);
  if (flags & 0x10) kyxmlfuzz::CheckProtectedRoundTrip<kyxml_test::TestConfig>(config, key);
  return 0;
}
