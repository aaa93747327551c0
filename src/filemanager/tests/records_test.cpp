// Wire form of every record code, the round trip through memory, and
// hostile records that must be refused without touching memory beyond the
// record buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "filemanager/qfm_records.hpp"

namespace {

using Bytes = std::vector<u8>;

// Byte builders: integers little-endian, texts with their terminator, and
// fixed slots padded with zeros.
Bytes B8(u8 v) { return {v}; }
Bytes B16(u16 v) { return {u8(v), u8(v >> 8)}; }
Bytes B32(u32 v) { return {u8(v), u8(v >> 8), u8(v >> 16), u8(v >> 24)}; }
Bytes Text(const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}
Bytes Raw(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Slot(const std::string& s, size_t n) {
  Bytes b(n, 0);
  std::memcpy(b.data(), s.data(), s.size());
  return b;
}
Bytes Fill(size_t n, u8 v) { return Bytes(n, v); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes FT() { return Cat({B8(31), B8(12), B16(2026), B8(59), B8(23), B8(0), B8(58)}); }
Bytes Size5() { return Cat({B32(0), B32(5)}); }
Bytes OpAns() { return Cat({B32(7), B32(80), B32(2), Size5(), B32(0x11), B8(9)}); }
Bytes DriveEntry() { return Cat({B16(2), B16(3), B8(0), Slot("root", 50)}); }
Bytes DriveList1() { return Cat({B16(0), B16(1), DriveEntry()}); }

struct Case {
  std::vector<u16> codes;
  u8 request;  // request form
  Bytes memory;
  Bytes wire;  // body only
};

std::vector<Case> Cases() {
  const Bytes u32x3 = Cat({B32(1), B32(2), B32(3)});
  const Bytes infoMem = Cat({B16(0x100), B8(0), B8(3), B8(1), B8(0), B32(0x1401), B32(60), B32(7),
                             B32(8), B8(0), B32(3), B32(9), B16(10), B8(11)});
  const Bytes props = Cat({FT(), FT(), FT(), B8(0x20), B32(0), B32(5), B32(0), B32(8),
                           Slot("n", 300), Slot("alt", 300), Slot("/p", 260)});
  const Bytes transOpenHead =
      Cat({B32(1), Size5(), B8(0x20), FT(), FT(), FT()});
  const Bytes drivePaths = Fill(2600, 0);
  return {
      {{0x01}, 1, Cat({infoMem, Fill(4, 0)}), infoMem},
      {{0x03}, 1, Cat({B32(81), B32(2), B32(3), B32(4)}), Cat({B32(81), B32(2), B32(3), B32(4)})},
      {{0x10}, 1, B16(0xBEEF), B16(0xBEEF)},
      {{0x11, 0x1A, 0x1B, 0x1C}, 1, {}, {}},
      {{0x11}, 0, DriveList1(), DriveList1()},
      {{0x12, 0x13, 0x14}, 1, Raw("C:\\dir"), Raw("C:\\dir")},
      {{0x12}, 0, Cat({FT(), B8(0x10), Slot("a.txt", 300), Slot("drwxr-xr-x", 300)}),
       Cat({FT(), B8(0x10), Text("a.txt"), Text("drwxr-xr-x")})},
      {{0x12}, 0, Cat({FT(), B8(0x10), Slot("a", 300), Slot("", 300)}),
       Cat({FT(), B8(0x10), Text("a")})},
      {{0x13}, 0, Cat({FT(), B8(0), Size5(), Slot("f", 300), Slot("-rw-r--r--", 300)}),
       Cat({FT(), B8(0), Size5(), Text("f"), Text("-rw-r--r--")})},
      {{0x14}, 0, Cat({B16(3), Raw("abc")}), Cat({B16(3), Raw("abc")})},
      {{0x15}, 1, Cat({B8(255), Text("x")}), Cat({B8(255), Text("x")})},
      {{0x15}, 0,
       Cat({Slot("/p", 260), Slot("n", 300), Slot("alt", 300), Size5(), Size5(), B8(1), FT(),
            FT(), FT()}),
       Cat({Slot("/p", 260), Slot("n", 300), Slot("alt", 300), Size5(), Size5(), B8(1), FT(),
            FT(), FT()})},
      {{0x16}, 1, Text("/new"), Text("/new")},
      {{0x16, 0x18, 0x29, 0x41}, 0, OpAns(), OpAns()},
      {{0x29, 0x41}, 1, OpAns(), OpAns()},
      {{0x17}, 1, Cat({B32(1), Text("*.tmp")}), Cat({B32(1), Text("*.tmp")})},
      {{0x17}, 0, Cat({u32x3, Text("/x")}), Cat({u32x3, Text("/x")})},
      {{0x18}, 1, Cat({Slot("/a", 560), Slot("/b", 560)}), Cat({Slot("/a", 560), Slot("/b", 560)})},
      {{0x19}, 1, Cat({B8(1), Text("/s")}), Cat({B8(1), Text("/s")})},
      {{0x19}, 0, Cat({B8(1), u32x3}), Cat({B8(1), u32x3})},
      {{0x1A}, 0,
       Cat({B16(0), B16(1), B16(1), B16(2), Fill(24, 7), Slot("a", 50), Slot("b", 50),
            Slot("c", 80)}),
       Cat({B16(0), B16(1), B16(1), B16(2), Fill(24, 7), Slot("a", 50), Slot("b", 50),
            Slot("c", 80)})},
      {{0x1B}, 0, Cat({u32x3, FT(), FT(), FT(), B8(1), Size5(), Text("gone")}),
       Cat({u32x3, FT(), FT(), FT(), B8(1), Size5(), Text("gone")})},
      {{0x1C}, 0, Cat({drivePaths, DriveList1()}), Cat({drivePaths, DriveList1()})},
      {{0x20, 0x28, 0x2C, 0x34, 0x37, 0x39, 0x3B, 0x3D, 0x61}, 1, u32x3, u32x3},
      {{0x21, 0x42, 0x46}, 1, Raw("raw\x01\x02"), Raw("raw\x01\x02")},
      {{0x23, 0x2F, 0x31, 0x32, 0x35, 0x36, 0x38, 0x3A, 0x3C, 0x43, 0x47, 0x49, 0x51}, 1,
       B32(0x01020304), B32(0x01020304)},
      {{0x26}, 1, Cat({B32(1), B32(47), B32(42), B32(13), Text("Host:\"x\"")}),
       Cat({B32(1), B32(47), B32(42), B32(13), Text("Host:\"x\"")})},
      {{0x27}, 1, Cat({u32x3, FT(), Slot("/src", 300), Slot("/dst", 300)}),
       Cat({u32x3, FT(), Slot("/src", 300), Slot("/dst", 300)})},
      {{0x2A, 0x30, 0x45, 0x53, 0x4C}, 1, Cat({B32(5), B32(6)}), Cat({B32(5), B32(6)})},
      {{0x2B}, 1, Cat({u32x3, Slot("/bin/x", 560), Text("-a")}),
       Cat({u32x3, Slot("/bin/x", 560), Text("-a")})},
      {{0x2D}, 1, Cat({u32x3, Text("/b")}), Cat({u32x3, Text("/b")})},
      // BrowseEnd: a property block at 917 body bytes, a drive list block
      // otherwise, an empty drive list block without further data.
      {{0x2E}, 0, Cat({u32x3, B32(4), props}), Cat({u32x3, B32(4), props})},
      {{0x2E}, 0, Cat({u32x3, B32(4), DriveList1()}), Cat({u32x3, B32(4), DriveList1()})},
      {{0x2E}, 0, Cat({u32x3, B32(4), B16(0), B16(0)}), Cat({u32x3, B32(4), B16(0), B16(0)})},
      {{0x33, 0x60}, 1, Cat({B32(1), B32(2), Text("SHOWMSG=x")}),
       Cat({B32(1), B32(2), Text("SHOWMSG=x")})},
      {{0x3E}, 1,
       Cat({u32x3, B32(4), Slot("p", 560), Slot("q", 560), Slot("r", 33), Slot("s", 65),
            Slot("t", 257)}),
       Cat({u32x3, B32(4), Slot("p", 560), Slot("q", 560), Slot("r", 33), Slot("s", 65),
            Slot("t", 257)})},
      {{0x3F, 0x55}, 1, Cat({OpAns(), FT(), FT(), FT(), B8(1), Size5()}),
       Cat({OpAns(), FT(), FT(), FT(), B8(1), Size5()})},
      // TransOpen: one reserved byte behind the name.
      {{0x40, 0x52}, 1, Cat({transOpenHead, Slot("file.bin", 560)}),
       Cat({transOpenHead, Text("file.bin"), B8(0)})},
      {{0x44}, 1, {}, {}},
      {{0x4A}, 1, Cat({B32(2), B32(100), B32(11), B32(22)}),
       Cat({B32(2), B32(100), B32(11), B32(22)})},
  };
}

int Pack(u16 code, u8 request, const Bytes& memory, Bytes* wire) {
  QfmRecord rec{};
  rec.code = code;
  rec.length = static_cast<u16>(memory.size());
  if (!memory.empty()) std::memcpy(rec.body, memory.data(), memory.size());
  wire->assign(QFM_RECORD_SIZE, 0xEE);
  const int n = QfmPackRecord(&rec, wire->data(), QFM_RECORD_SIZE, request);
  if (n >= 0) wire->resize(static_cast<size_t>(n));
  return n;
}

TEST(QfmRecords, EveryCodePacksToItsWireBytesAndUnpacksBack) {
  for (const Case& c : Cases()) {
    for (u16 code : c.codes) {
      SCOPED_TRACE("code " + std::to_string(code) + (c.request ? " request" : " answer"));
      Bytes wire;
      ASSERT_GE(Pack(code, c.request, c.memory, &wire), 0);
      EXPECT_EQ(wire, Cat({B16(code), B16(static_cast<u16>(c.wire.size())), c.wire}));
      QfmRecord back{};
      ASSERT_EQ(QfmUnpackRecord(&back, wire.data(), static_cast<u16>(wire.size()), c.request),
                static_cast<int>(wire.size()));
      EXPECT_EQ(back.code, code);
      ASSERT_EQ(back.length, c.memory.size());
      EXPECT_EQ(Bytes(back.body, back.body + back.length), c.memory);
    }
  }
}

TEST(QfmRecords, ShapesTheTextPinsDown) {
  // InitInfo is 34 bytes on the wire, 38 in memory.
  EXPECT_EQ(Cases()[0].wire.size(), 34u);
  EXPECT_EQ(sizeof(QfmInitInfo), 38u);
  // A size of 5 travels high half first.
  EXPECT_EQ(Size5(), (Bytes{0, 0, 0, 0, 5, 0, 0, 0}));
  // Codes without converter send a bare header whatever memory holds, and
  // codes from 98 on have none.
  for (u16 code : {0, 2, 4, 0x0F, 0x1D, 0x22, 0x24, 0x25, 0x48, 0x4B, 0x54, 0x5F, 98, 200}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(QfmConverterOf(code), nullptr);
    Bytes wire;
    ASSERT_EQ(Pack(code, 1, Raw("body"), &wire), 4);
    EXPECT_EQ(wire, Cat({B16(code), B16(0)}));
  }
  // A browse end without further data goes out with an empty drive list.
  Bytes browseEnd;
  ASSERT_EQ(Pack(0x2E, 0, Fill(16, 0), &browseEnd), 4 + 20);
  // A directory answer with length 0 ends a listing: no body at all; one
  // byte beyond the name carries no second text.
  QfmRecord rec{};
  Bytes end = Cat({B16(0x12), B16(0)});
  EXPECT_EQ(QfmUnpackRecord(&rec, end.data(), 4, 0), 4);
  Bytes one = Cat({B16(0x12), B16(12), FT(), B8(0), Text("a"), B8('x')});
  ASSERT_EQ(QfmUnpackRecord(&rec, one.data(), static_cast<u16>(one.size()), 0), 16);
  const auto* entry = reinterpret_cast<const QfmDirEntry*>(rec.body);
  EXPECT_STREQ(entry->name, "a");
  EXPECT_STREQ(entry->permissions, "");
}

// A header, then `body`; `length` is what the header announces.
Bytes Record(u16 code, u16 length, const Bytes& body) { return Cat({B16(code), B16(length), body}); }

TEST(QfmRecords, HostileRecordsAreRefused) {
  struct Hostile {
    const char* what;
    Bytes wire;
    bool accepted;
  };
  const Bytes big(QFM_BODY_MAX + 8, 'a');
  const std::vector<Hostile> table = {
      {"length 5117", Record(0x42, 5117, big), false},
      {"length 65535", Record(0x42, 65535, big), false},
      {"length past the delivered bytes", Record(0x42, 100, Fill(10, 1)), false},
      {"checksum count 5000", Record(0x4A, 12, Cat({B32(5000), B32(1), B32(2)})), false},
      {"checksum count past the body", Record(0x4A, 12, Cat({B32(2), B32(1), B32(2)})), false},
      {"drive list count past the body", Record(0x11, 59, Cat({B16(0), B16(90), DriveEntry()})),
       false},
      {"icon count past the body", Record(0x14, 4, Cat({B16(4000), Raw("ab")})), false},
      {"text without terminator inside the body", Record(0x12, 12, Cat({FT(), B8(0), Raw("abc")})),
       false},
      {"code 200 with a body", Record(200, 3, Raw("abc")), true},
      {"text ending the body without terminator", Record(0x16, 3, Raw("abc")), true},
  };
  for (const Hostile& h : table) {
    SCOPED_TRACE(h.what);
    QfmRecord rec{};
    const u8 request = h.wire[0] == 0x11 || h.wire[0] == 0x12 || h.wire[0] == 0x14 ? 0 : 1;
    const int n = QfmUnpackRecord(&rec, h.wire.data(), static_cast<u16>(h.wire.size()), request);
    EXPECT_EQ(n >= 0, h.accepted);
  }
}

TEST(QfmRecords, SendBuffersAboveOneRecordBufferAreRefused) {
  // Two in-memory records whose wire form totals more than 5120 bytes.
  Bytes buffer = Cat({B16(0x42), B16(3000), Fill(3000, 1), B16(0x42), B16(2200), Fill(2200, 2)});
  Bytes copy = buffer;
  u16 length = static_cast<u16>(buffer.size());
  EXPECT_FALSE(QfmPackSendBuffer(buffer.data(), &length, 1));
  EXPECT_EQ(buffer, copy);
  // An in-memory length that runs past the buffer.
  Bytes overrun = Cat({B16(0x42), B16(50), Fill(10, 1)});
  length = static_cast<u16>(overrun.size());
  EXPECT_FALSE(QfmPackSendBuffer(overrun.data(), &length, 1));
  // A batch that fits packs record by record: InitInfo shrinks to 34.
  Bytes batch = Cat({B16(1), B16(38), Cases()[0].memory, B16(4), B16(0)});
  length = static_cast<u16>(batch.size());
  ASSERT_TRUE(QfmPackSendBuffer(batch.data(), &length, 1));
  EXPECT_EQ(length, 4 + 34 + 4);
  EXPECT_EQ(Bytes(batch.begin(), batch.begin() + 4), Cat({B16(1), B16(34)}));
}

}  // namespace
