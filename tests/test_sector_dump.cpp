// The sector inspector: hex output and the exact bytes of sector dumps.
#include <gtest/gtest.h>

#include <cstring>

#include "test_support.h"
#include "zem_debug.h"

using namespace zemtest;

namespace {

// Parentheses pick the count-and-character constructor; braces would make a string of two
// characters, 16 and 0xFF. The bytes are raw because, with glyphs off, the text column sends 0xFF
// out unchanged.
const std::string kFF16(16, '\xFF');

// A payload row of sixteen 0xFF bytes at offset off.
std::string FFRow(const char* off) {
  // A row is 72 bytes: 4 of offset, 2 spaces, 16 times "FF ", 16 of text and the two line-end
  // bytes. The space after the last "FF" is what parts the hex from the text.
  std::string row = std::string(off) + "  ";
  for (int i = 0; i < 16; ++i) row += "FF ";
  return row + kFF16 + "\n\r";
}

// Rows 0030..01E0 of a payload that is 0xFF from byte 48 on.
std::string FFRowsFrom0030() {
  std::string rows;
  const char* hex = "0123456789ABCDEF";
  // 28 rows; with 0000, 0010 and 0020 from the caller they make the 31 rows, 496 bytes, of a whole
  // payload.
  for (int off = 0x30; off <= 0x1E0; off += 0x10) {
    // For 0x1E0 the digits are hex[1] and hex[0x1E & 15], giving "01E0". Without the mask the
    // second index would be 30, past the 16 digits.
    char acOff[5] = {'0', hex[off >> 8], hex[(off >> 4) & 15], '0', 0};
    rows += FFRow(acOff);
  }
  return rows;
}

TEST(Hex, DigitsAreUpperCaseWithoutPrefix) {
  struct Case {
    // Lambdas without captures convert to this one pointer type, so printers of three widths share
    // a table; each narrows the value itself.
    void (*print)(uint32_t);
    uint32_t value;
    const char* text;
  };
  const Case cases[] = {
      {[](uint32_t v) { vOutputHexU8(&zemtest::stZEMTestVolume, static_cast<uint8_t>(v)); }, 0x00, "00"},
      {[](uint32_t v) { vOutputHexU8(&zemtest::stZEMTestVolume, static_cast<uint8_t>(v)); }, 0x0F, "0F"},
      {[](uint32_t v) { vOutputHexU8(&zemtest::stZEMTestVolume, static_cast<uint8_t>(v)); }, 0xA0, "A0"},
      {[](uint32_t v) { vOutputHexU8(&zemtest::stZEMTestVolume, static_cast<uint8_t>(v)); }, 0xFF, "FF"},
      {[](uint32_t v) { vOutputHexU16(&zemtest::stZEMTestVolume, static_cast<uint16_t>(v)); }, 0x01E0, "01E0"},
      {[](uint32_t v) { vOutputHexU16(&zemtest::stZEMTestVolume, static_cast<uint16_t>(v)); }, 0xBEEF, "BEEF"},
      {[](uint32_t v) { vOutputHexU32(&zemtest::stZEMTestVolume, v); }, 0x0000000A, "0000000A"},
      {[](uint32_t v) { vOutputHexU32(&zemtest::stZEMTestVolume, v); }, 0x12AB34CD, "12AB34CD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CaptureStdout([&] { c.print(c.value); }), c.text);
  }
}

TEST(Dump, SystemInfoSectorOfAFreshVolume) {
  RamVolume vol;
  // Numbers are padded to five columns. In row 0020 the zeros stop at byte 0x28, so its text is
  // eight full stops and eight raw 0xFF bytes, added as a std::string.
  std::string expected =
      "Sector Number :     0\n\r"
      "Sector Type   : System Info\n\r"
      "File Number   :     0\n\r"
      "Index Sector  :     0\n\r"
      "Next Sector   :    -1\n\r"
      "0000  00 00 00 00 01 00 00 00 12 00 00 00 00 00 01 00 ................\n\r"
      "0010  00 02 00 00 FF FF 00 00 00 00 00 00 00 00 00 00 ....\xFF\xFF..........\n\r"
      "0020  00 00 00 00 00 00 00 00 FF FF FF FF FF FF FF FF ........" +
      std::string(8, '\xFF') + "\n\r" + FFRowsFrom0030() + "\n\r";
  EXPECT_EQ(CaptureStdout([] { vZEMDebugSector(&zemtest::stZEMTestVolume, 0); }), expected);
}

TEST(Dump, FreeSector) {
  RamVolume vol;
  std::string expected =
      "Sector Number :    19\n\r"
      "Sector Type   : Free Sector\n\r"
      "File Number   :    -1\n\r"
      "Index Sector  :    -1\n\r"
      "Next Sector   :    -1\n\r" +
      FFRow("0000") + FFRow("0010") + FFRow("0020") + FFRowsFrom0030() + "\n\r";
  EXPECT_EQ(CaptureStdout([] { vZEMDebugSector(&zemtest::stZEMTestVolume, 19); }), expected);
}

TEST(Dump, ContentOfACraftedSector) {
  // Type 7 has no label; control bytes show as full stops, 0x20 and above
  // (0x7F and 0x80 too) go out as they are; numbers are signed decimals.
  ZEMSector st;
  // The fill must come before the fields and row0 are set: it supplies the 0xFF rows expected from
  // 0010 on.
  memset(&st, 0xFF, sizeof st);
  st.stHeader.ucType = 7;
  st.stHeader.ulFileNumber = 123456;
  // The top bit alone shows the signed reading, and that a number wider than five columns is
  // printed in full.
  st.stHeader.ulIndex = 0x80000000;
  st.stHeader.ulNextSector = 65535;
  // 0x1F and 0x20 sit on either side of the full stop limit. The bytes "%s" must come out
  // literally, so payload text may not serve as a format string.
  const uint8_t row0[16] = {0x00, 0x1F, 0x20, 'A', 'z', 0x7E, 0x7F, 0x80,
                            0x0A, 0x0D, 0x09, 0x1B, '%', 's', '0', 0xFE};
  memcpy(st.aucData, row0, 16);
  // No "Sector Number" line here: the content call starts at the type.
  std::string expected =
      "Sector Type   : \n\r"
      "File Number   : 123456\n\r"
      "Index Sector  : -2147483648\n\r"
      "Next Sector   : 65535\n\r"
      "0000  00 1F 20 41 7A 7E 7F 80 0A 0D 09 1B 25 73 30 FE .. Az~\x7F\x80....%s0\xFE\n\r" +
      FFRow("0010") + FFRow("0020") + FFRowsFrom0030() + "\n\r";
  EXPECT_EQ(CaptureStdout([&] { vZEMDebugSectorContent(&zemtest::stZEMTestVolume, &st); }), expected);
  EXPECT_EQ(CaptureStdout([] { vZEMDebugSectorContent(&zemtest::stZEMTestVolume, nullptr); }), "");
}

TEST(Dump, GlyphsForAUtf8Terminal) {
  // Bytes 0x7F..0xFF as their code page 437 glyphs; the rest as before.
  ZEMSector st;
  memset(&st, 0xFF, sizeof st);
  const uint8_t row0[16] = {0x7F, 0x80, 0xB0, 0xC4, 0xE1, 0xFE, 0xFF, 'A',
                            0x01, 0x20, 0x9B, 0xAB, 0xDB, 0xF8, 0xFB, 0x7E};
  memcpy(st.aucData, row0, 16);
  // The flag lives in the volume shared by the tests. It is cleared right after the capture,
  // before any check, because the other dumps expect raw bytes.
  zemtest::stZEMTestVolume.bZEMDebugGlyphs = 1;
  std::string out = CaptureStdout([&] { vZEMDebugSectorContent(&zemtest::stZEMTestVolume, &st); });
  zemtest::stZEMTestVolume.bZEMDebugGlyphs = 0;
  EXPECT_NE(out.find("0000  7F 80 B0 C4 E1 FE FF 41 01 20 9B AB DB F8 FB 7E "
                     "\u2302\u00C7\u2591\u2500\u00DF\u25A0\u00A0A. \u00A2\u00BD\u2588\u00B0\u221A~\n\r"),
            std::string::npos)
      << out;
  std::string lastRow = "01E0  ";
  for (int i = 0; i < 16; ++i) lastRow += "FF ";
  for (int i = 0; i < 16; ++i) lastRow += "\u00A0";
  EXPECT_NE(out.find(lastRow + "\n\r"), std::string::npos);
}

TEST(Dump, LastRowIs01E0) {
  RamVolume vol;
  for (uint32_t s : {0u, 1u, 18u, 65535u}) {
    std::string out = CaptureStdout([&] { vZEMDebugSector(&zemtest::stZEMTestVolume, s); });
    // The last row is 72 bytes long, and one empty line follows it.
    ASSERT_GT(out.size(), 74u);
    // 74 is the 72-byte row plus the two bytes of the empty line.
    EXPECT_EQ(out.substr(out.size() - 74, 6), "01E0  ") << s;
    EXPECT_EQ(out.substr(out.size() - 4), "\n\r\n\r") << s;
  }
}

TEST(Dump, SectorTheStoreRefusesIsNotShown) {
  struct Case {
    uint32_t sector;
    const char* text;
  };
  // 65536 is the first number refused, as 65535 still dumps. The number line is printed before the
  // refusal, and 0xFFFFFFFF reads as -1.
  const Case cases[] = {
      {65536, "Sector Number : 65536\n\rnot in store\n\r"},
      {100000, "Sector Number : 100000\n\rnot in store\n\r"},
      {0xFFFFFFFF, "Sector Number :    -1\n\rnot in store\n\r"},
  };
  RamVolume vol;
  for (const Case& c : cases)
    EXPECT_EQ(CaptureStdout([&] { vZEMDebugSector(&zemtest::stZEMTestVolume, c.sector); }), c.text) << c.sector;
  // Closed only after the loop, so that even sector 0, valid until now, is refused.
  vZEMSimCloseMemory(&zemtest::stZEMTestStore);
  EXPECT_EQ(CaptureStdout([] { vZEMDebugSector(&zemtest::stZEMTestVolume, 0); }), "Sector Number :     0\n\rnot in store\n\r");
}

TEST(Dump, InspectorNeverWrites) {
  RamVolume vol;
  // Read after the volume is set up, so that only writes made during the dumps count.
  uint32_t ulWrites = zemtest::stZEMTestStore.ulZEMSimWrites;
  CaptureStdout([] {
    for (uint32_t s : {0u, 1u, 17u, 18u, 19u, 65535u, 65536u}) vZEMDebugSector(&zemtest::stZEMTestVolume, s);
  });
  // The counter would show a write that put back the same bytes, which the image comparison below
  // cannot.
  EXPECT_EQ(zemtest::stZEMTestStore.ulZEMSimWrites, ulWrites);
  EXPECT_EQ(vol.memory, PristineImage());
}

}  // namespace
