// Which transfer the send page follows: only transfers created after the page first found
// records, newest first, neither dismissed nor revoked.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "ui/send_session.h"

using namespace ombrel;

namespace {

const qint64 second = 1000000;

TransferRecord made(const QString& id, const DateTime& created,
                    TransferStatus status = TransferStatus::uploading) {
  return TransferRecord(id, "f.bin", 1, "/f.bin", created, created.addMicroseconds(86400 * second),
                        "free", "", 900, status, 0, 1);
}

}  // namespace

TEST(SendSession, StartIsFixedAtTheFirstExaminedRecord) {
  SendSession session;
  EXPECT_EQ(session.followedId(TransfersState()), "");
  EXPECT_FALSE(session.hasSessionStart());  // an empty list examines nothing

  // A provisional record made before the first look is older than the start: not followed.
  const DateTime before = DateTime::now();
  const TransferRecord provisional = made("pending-1", before, TransferStatus::preparing);
  EXPECT_EQ(session.followedId(TransfersState({provisional}, {})), "");
  ASSERT_TRUE(session.hasSessionStart());
  const DateTime start = session.sessionStart();
  EXPECT_GE(start, before);

  // Its real record, created when the service answered, is followed.
  const TransferRecord real = made("AAAAAAAAAAAAAAAAAAAAAA", start.addMicroseconds(1));
  EXPECT_EQ(session.followedId(TransfersState({real}, {})), real.id());
  // A record exactly at the start is not strictly later.
  EXPECT_EQ(session.followedId(TransfersState({made("BBBBBBBBBBBBBBBBBBBBBB", start)}, {})), "");
  EXPECT_EQ(session.sessionStart(), start);
}

TEST(SendSession, NewestUndismissedUnrevokedRecordOfThisRun) {
  SendSession session;
  const DateTime start = session.sessionStart();
  const TransferRecord older = made("AAAAAAAAAAAAAAAAAAAAAA", start.addMicroseconds(second));
  const TransferRecord newer = made("BBBBBBBBBBBBBBBBBBBBBB", start.addMicroseconds(2 * second));
  const TransferRecord earlierRun = made("CCCCCCCCCCCCCCCCCCCCCC", start.addMicroseconds(-second));
  const TransfersState state({newer, older, earlierRun}, {});
  EXPECT_EQ(session.followedId(state), newer.id());

  QSignalSpy changed(&session, &SendSession::dismissedChanged);
  session.dismiss(newer.id());
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(session.dismissed(), QStringList{newer.id()});
  EXPECT_EQ(session.followedId(state), older.id());  // the older one comes back
  session.dismiss(newer.id());
  EXPECT_EQ(changed.count(), 1);  // no change, no signal

  const TransfersState revoked({newer, older.withStatus(TransferStatus::revoked), earlierRun}, {});
  EXPECT_EQ(session.followedId(revoked), "");  // never a transfer of an earlier run
  // Failed, paused and ready transfers stay followed; only revoked ones leave.
  for (TransferStatus status :
       {TransferStatus::failed, TransferStatus::paused, TransferStatus::ready}) {
    EXPECT_EQ(session.followedId(TransfersState({older.withStatus(status)}, {})), older.id());
  }
}
