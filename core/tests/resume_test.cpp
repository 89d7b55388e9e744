// The resume state document: its exact text, the round trip, and every way a stored document is
// refused.
#include <gtest/gtest.h>

#include "errors.h"
#include "format/resume.h"

using namespace ombrel;

namespace {

const QString kId = QStringLiteral("AAECAwQFBgcICQoLDA0ODw");

}  // namespace

TEST(UploadState, EncodesMembersInOrderWithDoneInAcceptanceOrder) {
  UploadState state(kId, QStringLiteral("up-1"));
  // Index 1 goes in before index 0, so sorted output would fail the comparison. The quotes belong
  // to the etag value and therefore appear escaped in the JSON.
  state.done().set(1, QStringLiteral("\"etag-1\""));
  state.done().set(0, QStringLiteral("\"etag-0\""));
  EXPECT_EQ(state.encode().toStdString(),
            R"({"v":1,"id":"AAECAwQFBgcICQoLDA0ODw","uploadId":"up-1",)"
            R"("done":{"1":"\"etag-1\"","0":"\"etag-0\""}})");
}

TEST(UploadState, WithoutUploadIdLeavesTheMemberOutAndDecodesBackWithNone) {
  const UploadState state(kId);
  // An absent upload id leaves no member behind, not even a null, while an empty done map is still
  // written, because decoding requires that member.
  EXPECT_EQ(state.encode().toStdString(), R"({"v":1,"id":"AAECAwQFBgcICQoLDA0ODw","done":{}})");
  const UploadState back = UploadState::decode(state.encode());
  EXPECT_FALSE(back.uploadId().has_value());
  EXPECT_TRUE(back.done().isEmpty());
  EXPECT_EQ(back.id(), kId);

  // A null upload id counts as none too.
  EXPECT_FALSE(UploadState::decode(QStringLiteral(R"({"v":1,"id":"x","uploadId":null,"done":{}})"))
                   .uploadId()
                   .has_value());
}

TEST(UploadState, RoundTripKeepsIdUploadIdAndEntryOrder) {
  UploadState state(kId, QStringLiteral("mp-Ω"));
  // The indexes are in neither numeric nor text order, so sorting anywhere on the way would show
  // up in the entries.
  for (qint64 i : {7, 2, 300, 0, 5}) state.done().set(i, QStringLiteral("\"e%1\"").arg(i));
  const UploadState back = UploadState::decode(state.encode());
  EXPECT_EQ(back.id(), kId);
  // Has to stop the test on failure, because the next line dereferences the optional.
  ASSERT_TRUE(back.uploadId().has_value());
  EXPECT_EQ(*back.uploadId(), QStringLiteral("mp-Ω"));
  ASSERT_EQ(back.done().entries(), state.done().entries());
  EXPECT_EQ(back.encode(), state.encode());
}

TEST(UploadState, KeepsTheFilesHashWhenKnownAndReadsStatesWithoutOne) {
  // 63 letters and one digit give the 64 lowercase hex characters that decoding demands.
  const QString hash = QString(63, QLatin1Char('a')) + QLatin1Char('9');
  UploadState state(kId, QStringLiteral("up-1"), {}, hash);
  state.done().set(0, QStringLiteral("\"e0\""));
  // The hash is written between the upload id and the done map; without a hash the member is left
  // out, as the earlier expected texts show.
  EXPECT_EQ(state.encode().toStdString(),
            R"({"v":1,"id":"AAECAwQFBgcICQoLDA0ODw","uploadId":"up-1","sha256":")" +
                hash.toStdString() + R"(","done":{"0":"\"e0\""}})");
  const UploadState back = UploadState::decode(state.encode());
  EXPECT_EQ(back.sha256(), std::optional<QString>(hash));
  EXPECT_EQ(back.encode(), state.encode());

  // Written before the hash was kept, or with an explicit null: it loads, with no hash.
  for (const char* doc : {R"({"v":1,"id":"x","uploadId":"u","done":{"0":"\"e\""}})",
                          R"({"v":1,"id":"x","sha256":null,"done":{}})"}) {
    SCOPED_TRACE(doc);
    EXPECT_FALSE(UploadState::decode(QString::fromUtf8(doc)).sha256().has_value());
  }
}

TEST(UploadState, SettingAnIndexAgainReplacesItsEtagInPlace) {
  UploadState::DoneMap done;
  done.set(3, QStringLiteral("a"));
  done.set(1, QStringLiteral("b"));
  // The second value for index 3 takes the place of "a" at position 0 and does not move to the
  // end, so the order stays 3, 1 and the size stays 2.
  done.set(3, QStringLiteral("c"));
  ASSERT_EQ(done.size(), 2);
  EXPECT_EQ(done.entries()[0], (UploadState::DoneMap::Entry{3, QStringLiteral("c")}));
  EXPECT_EQ(done.value(1), QStringLiteral("b"));
  EXPECT_TRUE(done.contains(1));
  EXPECT_FALSE(done.contains(2));
}

TEST(UploadState, DecodeDoesNotCheckTheIndexRange) {
  // The document carries no chunk count, so decoding cannot tell which indexes exist. Code that
  // uses the entries as chunk indexes has to compare them with the layout first.
  const UploadState s =
      UploadState::decode(QStringLiteral(R"({"v":1,"id":"x","done":{"-1":"a","99999":"b"}})"));
  ASSERT_EQ(s.done().size(), 2);
  EXPECT_EQ(s.done().entries()[0].first, -1);
  EXPECT_EQ(s.done().entries()[1].first, 99999);
}

TEST(UploadState, OtherVersionsRaiseTransferFormatException) {
  struct Case {
    const char* doc;
    const char* message;
  };
  // The message shows the version value as text. A missing version and a null one both read
  // "vnull", and the string "1" reads "v1" although it is refused for not being the number 1.
  const Case cases[] = {
      {R"({"v":2,"id":"x","done":{}})", "upload state v2"},
      {R"({"id":"x","done":{}})", "upload state vnull"},
      {R"({"v":null,"id":"x","done":{}})", "upload state vnull"},
      {R"({"v":"1","id":"x","done":{}})", "upload state v1"},
      {R"({"v":1.5,"id":"x","done":{}})", "upload state v1.5"},
      // The version is looked at before anything else inside the object.
      {R"({"v":0,"done":7})", "upload state v0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    try {
      UploadState::decode(QString::fromUtf8(c.doc));
      // FAIL leaves the whole test at once, so the cases after a failing one do not run.
      FAIL() << "no exception";
    } catch (const TransferFormatError& e) {
      EXPECT_EQ(e.message(), c.message);
      // message() gives the bare text, while what() puts the kind of error in front of it.
      EXPECT_EQ(std::string(e.what()), std::string("FormatException: ") + c.message);
    }
  }
}

TEST(UploadState, MalformedDocumentsFailWithTheirErrorKind) {
  // Format stands for text that is not JSON or a value of the right type with unusable content.
  // Type stands for valid JSON in which something is missing or has the wrong type.
  enum Kind { Format, Type };
  struct Case {
    const char* doc;
    Kind kind;
  };
  // Keys of the done map must be plain integers that fit in 64 bits, so "1.0", " 1", the empty key
  // and the twenty-digit number are Format errors. For the hash, a string of the wrong shape is
  // Format but the number 7 is Type. A missing id or done map counts as Type.
  const Case cases[] = {
      {"", Format},
      {"{\"v\":1,", Format},
      {"not json", Format},
      {R"({"v":1,"id":"x","done":{"x":"a"}})", Format},
      {R"({"v":1,"id":"x","done":{"1.0":"a"}})", Format},
      {R"({"v":1,"id":"x","done":{"":"a"}})", Format},
      {R"({"v":1,"id":"x","done":{" 1":"a"}})", Format},
      {R"({"v":1,"id":"x","done":{"99999999999999999999":"a"}})", Format},
      // A hash that is not 64 lowercase hex characters.
      {R"({"v":1,"id":"x","sha256":"","done":{}})", Format},
      {R"({"v":1,"id":"x","sha256":"abc","done":{}})", Format},
      {R"({"v":1,"id":"x","sha256":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","done":{}})",
       Format},
      {R"({"v":1,"id":"x","sha256":"000000000000000000000000000000000000000000000000000000000000000g","done":{}})",
       Format},
      {R"({"v":1,"id":"x","sha256":7,"done":{}})", Type},
      {"[1,2]", Type},
      {"\"text\"", Type},
      {R"({"v":1,"id":"x","done":[]})", Type},
      {R"({"v":1,"id":"x"})", Type},
      {R"({"v":1,"id":7,"done":{}})", Type},
      {R"({"v":1,"done":{}})", Type},
      {R"({"v":1,"id":"x","uploadId":5,"done":{}})", Type},
      {R"({"v":1,"id":"x","done":{"0":5}})", Type},
      {R"({"v":1,"id":"x","done":{"0":null}})", Type},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    const QString text = QString::fromUtf8(c.doc);
    // Written as a try block because EXPECT_THROW cannot tell a derived exception from its base,
    // and the version error must not pass for a malformed document here.
    if (c.kind == Format) {
      try {
        UploadState::decode(text);
        ADD_FAILURE() << "no exception";
      } catch (const FormatError& e) {
        // A malformed document is not a version mismatch.
        EXPECT_EQ(dynamic_cast<const TransferFormatError*>(&e), nullptr) << e.what();
      }
    } else {
      EXPECT_THROW(UploadState::decode(text), TypeError);
    }
  }
}
