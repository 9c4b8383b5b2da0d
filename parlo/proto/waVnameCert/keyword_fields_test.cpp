#include <gtest/gtest.h>

#include "waVnameCert/WAWebProtobufsVnameCert.pb.h"

namespace {

// `signed` is a C++ keyword: the generated accessors carry a trailing underscore, the wire
// and the descriptor keep the declared name.
TEST(VnameCertKeywordFields, SignedTravelsUnderItsDeclaredName) {
  WAWebProtobufsVnameCert::BizIdentityInfo info;
  info.set_signed_(false);
  EXPECT_TRUE(info.has_signed_());
  EXPECT_EQ(info.SerializeAsString(), std::string("\x18\x00", 2));
  EXPECT_EQ(info.GetDescriptor()->FindFieldByNumber(3)->name(), "signed");
}

}  // namespace
