// The service calls of channel 0 against the CN stand-in's dispatcher in one
// process: what each call sends, what it makes of the reply, the local
// answers, the reply checks and the exchange's own rules.
#include "KrasPeer.h"

namespace {

using krast::KrasFixture;
using Bytes = std::vector<u8>;

class Kras : public KrasFixture {};

TEST_F(Kras, ReadPermissionRoundTrips) {
    u8 code = 0;
    EXPECT_EQ(0u, KRasReadPermission(&code));
    EXPECT_EQ(2, code);
    ASSERT_EQ(1u, sent(READ_PERMISSION).size());
    EXPECT_EQ((Bytes{READ_PERMISSION, 0}), sent(READ_PERMISSION)[0]);
}

}  // namespace
