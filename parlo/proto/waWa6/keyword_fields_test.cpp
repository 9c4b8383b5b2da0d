#include <gtest/gtest.h>

#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace {

// `static` is a C++ keyword: the generated accessors carry a trailing underscore, the wire
// and the descriptor keep the declared name.
TEST(Wa6KeywordFields, StaticKeysTravelUnderTheirDeclaredName) {
  WAWebProtobufsWa6::HandshakeMessage::ClientFinish finish;
  finish.set_static_("k");
  EXPECT_EQ(finish.SerializeAsString(), std::string("\x0a\x01k", 3));
  EXPECT_EQ(finish.static_(), "k");
  EXPECT_EQ(finish.GetDescriptor()->FindFieldByNumber(1)->name(), "static");
  WAWebProtobufsWa6::HandshakeMessage::ServerHello hello;
  hello.set_static_("s");
  EXPECT_EQ(hello.SerializeAsString(), std::string("\x12\x01s", 3));
}

}  // namespace
