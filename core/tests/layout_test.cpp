/*
 * Pins the arithmetic that splits a file size into chunks of 8388608 bytes, each growing by 16
 * bytes when sealed. The size cases sit on the boundaries, where the last chunk changes length or
 * the count steps up. Further tests cover very large totals, refused arguments and the text form.
 */
#include "format/layout.h"

#include <gtest/gtest.h>

using ombrel::ChunkLayout;

TEST(ChunkLayout, GeometryAtTheEdges) {
  struct Case {
    qint64 total, count, lastPlain, cipher;
  };
  // An empty file still has one chunk, so it takes 16 sealed bytes. 20971520 is two full chunks
  // plus 4194304, and 3 * 16 more gives 20971568.
  for (const Case& c : {Case{0, 1, 0, 16}, Case{1, 1, 1, 17}, Case{8388608, 1, 8388608, 8388624},
                        Case{8388609, 2, 1, 8388641}, Case{20971520, 3, 4194304, 20971568},
                        Case{3 * 8388608LL, 3, 8388608, 3 * 8388608LL + 48}}) {
    SCOPED_TRACE(c.total);
    const ChunkLayout layout(c.total);
    EXPECT_EQ(layout.total(), c.total);
    EXPECT_EQ(layout.chunk(), 8388608);
    EXPECT_EQ(layout.count(), c.count);
    EXPECT_EQ(layout.plainSize(c.count - 1), c.lastPlain);
    if (c.count > 1) {
      EXPECT_EQ(layout.plainSize(0), 8388608);
    }
    EXPECT_EQ(layout.cipherSize(), c.cipher);
    qint64 sum = 0;
    for (qint64 i = 0; i < layout.count(); ++i) sum += layout.plainSize(i) + 16;
    EXPECT_EQ(sum, layout.cipherSize());
  }
}

TEST(ChunkLayout, LargestSizesDoNotOverflow) {
  const qint64 max = std::numeric_limits<qint64>::max();
  // Rounding up by first adding chunk - 1 would overflow at this total. Since max is no multiple
  // of the chunk size, quotient plus one is the count.
  EXPECT_EQ(ChunkLayout::countFor(max), max / 8388608 + 1);
  const ChunkLayout big(50LL * 1000 * 1000 * 1000);
  EXPECT_EQ(big.count(), 5961);
  EXPECT_EQ(big.plainSize(5960), 50LL * 1000 * 1000 * 1000 - 5960LL * 8388608);
}

TEST(ChunkLayout, RejectsNegativeSizesAndOutOfRangeIndexes) {
  try {
    ChunkLayout bad(-1);
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("totalSize"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("-1"), std::string::npos);
  }
  // One byte past a full chunk gives two chunks, so 0 and 1 are the valid indexes.
  const ChunkLayout layout(8388609);
  EXPECT_THROW(layout.plainSize(2), std::out_of_range);
  EXPECT_THROW(layout.plainSize(-1), std::out_of_range);
  EXPECT_EQ(layout.plainSize(1), 1);
  try {
    (void)layout.plainSize(2);
    ADD_FAILURE() << "no error";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "chunk index 2 is outside 0..1");
  }
}

TEST(ChunkLayout, TextForm) {
  EXPECT_EQ(ChunkLayout(10).toString(),
            QStringLiteral("ChunkLayout(total=10, chunk=8388608, count=1)"));
}
