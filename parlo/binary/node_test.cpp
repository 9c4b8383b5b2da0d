/*
 * Pins down the behaviour of nodes from four sides: walking to children, typed reading of
 * attributes, the one-line rendering and the JSON form. Most checks are tables of inputs with the
 * exact text expected, so error messages and renderings count as part of the contract and a
 * changed word fails a test. The attribute tests lean on one reader collecting errors over many
 * calls, and the JSON tests write a tree, read it back and compare whole nodes.
 */
#include "parlo/binary/node.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "parlo/util/strconv.h"

namespace parlo::binary {

// GoogleTest finds this overload through the namespace of its argument when it prints a Node, so
// it is declared in parlo::binary and ahead of the tests.
void PrintTo(const Node& n, std::ostream* os);

namespace {

TEST(NodeTest, ChildLookups) {
  // Two children share the tag "b", and only the first has a child "d". That lets the checks tell
  // the first match from a later one.
  const Node a{"a",
               {},
               std::vector<Node>{Node{"b", {}, std::vector<Node>{Node{"d", {}, {}}}}, Node{"c", {}, {}},
                                 Node{"b", {{"n", "2"}}, {}}}};
  EXPECT_EQ(a.GetChildByTag({"b"}).Tag, "b");
  // Compares addresses, not values: a miss on the first step must hand back the starting node
  // itself, not a copy or an empty node.
  EXPECT_EQ(&a.GetChildByTag({"x"}), &a);
  // The walk gets as far as the first "b" and fails at "x", so the deepest node reached is child 0
  // of a.
  const auto bx = a.GetOptionalChildByTag({"b", "x"});
  EXPECT_FALSE(bx.found);
  EXPECT_EQ(&bx.node, &a.GetChildren()[0]);
  const auto bd = a.GetOptionalChildByTag({"b", "d"});
  EXPECT_TRUE(bd.found);
  EXPECT_EQ(bd.node.Tag, "d");
  // With no tags there is no step that could fail, so the empty path counts as found.
  EXPECT_TRUE(a.GetOptionalChildByTag({}).found);

  const auto bs = a.GetChildrenByTag("b");
  ASSERT_EQ(bs.size(), 2u);
  EXPECT_TRUE(bs[0].Attrs.empty());
  EXPECT_EQ(*bs[1].Attrs.Find("n"), AttrValue(std::string("2")));
  // Tags are compared with case, unlike the key names in the JSON form.
  EXPECT_TRUE(a.GetChildrenByTag("B").empty());
  EXPECT_TRUE((Node{"a", {}, Bytes{1, 2}}.GetChildrenByTag("b").empty()));
  EXPECT_TRUE((Node{"a", {}, Bytes{1, 2}}.GetChildren().empty()));
}

TEST(AttrUtilityTest, ReadsAndCollectsErrors) {
  const Node n{"x",
               {{"s", "text"},
                {"j", types::JID{"1", 0, 0, 0, "s.whatsapp.net"}},
                {"jt", "123@lid"},
                {"neg", "-12"},
                {"bad", "12a"},
                {"big", "9223372036854775808"},
                {"u", "18446744073709551615"},
                {"T", "True"},
                {"zero", "0"},
                {"yes", "yes"},
                {"empty", ""},
                {"ts", "1700000000"},
                {"ms", "-1"}},
               {}};
  // One reader serves all the reads up to the OK() check, so a single recorded problem in any of
  // them would fail there.
  auto ag = n.AttrGetter();
  EXPECT_EQ(ag.String("s"), "text");
  EXPECT_EQ(ag.JID("j"), (types::JID{"1", 0, 0, 0, "s.whatsapp.net"}));
  EXPECT_EQ(ag.Int64("neg"), -12);
  EXPECT_EQ(ag.Uint64("u"), UINT64_MAX);
  EXPECT_TRUE(ag.Bool("T"));
  EXPECT_FALSE(ag.Bool("zero"));
  // The attribute "0" gives the default Time, the same value that a missing optional time gives.
  EXPECT_EQ(ag.UnixTime("zero"), types::Time{});
  EXPECT_EQ(ag.UnixTime("ts").RFC3339(), "2023-11-14T22:13:20Z");
  // One millisecond before the epoch: negative values must borrow from the second and not lose the
  // sign of the fraction.
  EXPECT_EQ(ag.UnixMilli("ms").RFC3339(), "1969-12-31T23:59:59.999Z");
  // Missing optional attributes give the empty value of their type and record nothing, which the
  // OK() check below confirms.
  EXPECT_EQ(ag.OptionalString("missing"), "");
  EXPECT_FALSE(ag.OptionalJID("missing").has_value());
  EXPECT_EQ(ag.OptionalJIDOrEmpty("missing"), types::EmptyJID);
  EXPECT_EQ(ag.OptionalInt("missing"), 0);
  EXPECT_TRUE(ag.OK());
  EXPECT_FALSE(ag.Error().has_value());

  struct Case {
    std::function<void(AttrUtility&)> read;
    std::string_view error;
  };
  // Covers the ways a read can fail: missing, wrong kind, bad syntax and out of range. The "jt"
  // case shows that a text is not parsed into an address on demand, and the "empty" case that an
  // optional attribute which is present must still be well formed.
  const Case cases[] = {
      {[](AttrUtility& a) { a.String("id"); }, "didn't find required attribute 'id'"},
      {[](AttrUtility& a) { a.JID("id"); }, "didn't find required JID attribute 'id'"},
      {[](AttrUtility& a) { a.Int("id"); }, "didn't find required attribute 'id'"},
      {[](AttrUtility& a) { a.JID("jt"); }, "expected attribute 'jt' to be JID, but was string"},
      {[](AttrUtility& a) { a.String("j"); }, "expected attribute 'j' to be string, but was types.JID"},
      {[](AttrUtility& a) { a.Int64("j"); }, "expected attribute 'j' to be string, but was types.JID"},
      {[](AttrUtility& a) { a.Int64("bad"); },
       "failed to parse int in attribute 'bad': parsing \"12a\": invalid syntax"},
      {[](AttrUtility& a) { a.Int64("big"); },
       "failed to parse int in attribute 'big': parsing \"9223372036854775808\": value out of range"},
      {[](AttrUtility& a) { a.Uint64("neg"); },
       "failed to parse uint in attribute 'neg': parsing \"-12\": invalid syntax"},
      {[](AttrUtility& a) { a.Bool("yes"); },
       "failed to parse bool in attribute 'yes': parsing \"yes\": invalid syntax"},
      {[](AttrUtility& a) { a.OptionalBool("empty"); },
       "failed to parse bool in attribute 'empty': parsing \"\": invalid syntax"},
      {[](AttrUtility& a) { a.UnixTime("bad"); },
       "failed to parse int in attribute 'bad': parsing \"12a\": invalid syntax"},
  };
  for (const auto& c : cases) {
    // A fresh reader for each case, since errors pile up and the count must be exactly one.
    auto a = n.AttrGetter();
    c.read(a);
    ASSERT_EQ(a.Errors.size(), 1u) << c.error;
    EXPECT_EQ(a.Errors[0].message(), c.error);
  }
  auto a = n.AttrGetter();
  EXPECT_EQ(a.GetString("id", false), std::make_pair(std::string(), false));
  EXPECT_TRUE(a.OK());
  // The second member tells whether a value was read, not whether the attribute exists: "bad" is
  // there, yet the result is 0 and false.
  EXPECT_EQ(a.GetInt64("bad", true), std::make_pair(std::int64_t{0}, false));
  // The wrapped cause survives the added text, so callers can test for the kind of failure.
  EXPECT_TRUE(a.Errors[0].is(util::ErrSyntax));
  a.String("id");
  const auto err = a.Error();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(
      err->message(),
      "[failed to parse int in attribute 'bad': parsing \"12a\": invalid syntax didn't find required attribute 'id']");
  ASSERT_NE(err->as<ErrorList>(), nullptr);
  EXPECT_EQ(err->as<ErrorList>()->errors.size(), 2u);
}

TEST(NodeTest, Rendering) {
  struct Case {
    Node node;
    std::string_view text;
  };
  // The pairs "id" and "id2" fix the sort order, 129 bytes of 0x01 lie just over the hexadecimal
  // limit, and empty bytes differ from an empty child list. In the last case the child's attribute
  // loses its line break.
  const Case cases[] = {
      {Node{"iq", {{"type", "get"}, {"id", "1"}}, {}}, R"(<iq id="1" type="get"/>)"},
      {Node{"a", {{"id", "x"}, {"id2", "y"}}, {}}, R"(<a id2="y" id="x"/>)"},
      {Node{"a", {}, Bytes{0x00, 0x01, 0xff}}, "<a>0001ff</a>"},
      {Node{"a", {}, Bytes(129, 0x01)}, "<a><!-- 129 bytes --></a>"},
      {Node{"a", {}, Bytes{}}, "<a></a>"},
      {Node{"a", {}, std::vector<Node>{}}, "<a/>"},
      {Node{"a", {}, std::string("a\nb")}, R"(<a>a\nb</a>)"},
      {Node{"a", {}, Bytes{'h', 'i', ' ', '!'}}, "<a>hi !</a>"},
      {Node{"a", {}, Bytes{'a', '\t'}}, "<a>6109</a>"},
      {Node{"a", {}, Bytes{0xc3, 0xa9, 't', 0xc3, 0xa9}}, "<a>été</a>"},
      {Node{"a", {}, Bytes{0xc2, 0xa0}}, "<a>c2a0</a>"},          // no-break space is no graphic character
      {Node{"a", {}, Bytes{0xe2, 0x80, 0x8b}}, "<a>e2808b</a>"},  // zero-width space neither
      {Node{"a", {}, Bytes{0xc3}}, "<a>c3</a>"},
      {Node{"a",
            {{"n", std::int64_t{-3}},
             {"u", std::uint64_t{4}},
             {"b", true},
             {"z", std::monostate{}},
             {"j", types::JID{"1", 0, 2, 0, "lid"}},
             {"q", "say \"hi\"\n<x>"}},
            types::JID{"g", 0, 0, 0, "g.us"}},
       "<a b=\"true\" j=\"1:2@lid\" n=\"-3\" q=\"say \"hi\"\n<x>\" u=\"4\" z=\"<nil>\">g@g.us</a>"},
      {Node{"p", {}, std::vector<Node>{Node{"c", {{"v", "1\n2"}}, {}}, Node{"d", {}, std::string("x")}}},
       R"(<p><c v="12"/><d>x</d></p>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.node.String(), c.text);
  // Exactly 128 bytes, the largest count still written in hexadecimal; 0x01 is not printable, so
  // the text branch does not apply.
  EXPECT_EQ(
      Node({"a", {}, Bytes(128, 0x01)}).String(), "<a>" + [] {
        std::string s;
        for (int i = 0; i < 128; ++i) s += "01";
        return s;
      }() + "</a>");

  // Log lines never show byte contents, however short or printable.
  const Node secret{"enc", {{"type", "pkmsg"}}, std::vector<Node>{Node{"key", {}, Bytes{'p', 'w'}}}};
  // The bytes sit in a child, which shows that the log flag is handed down through the recursion.
  EXPECT_EQ(secret.LogString(), R"(<enc type="pkmsg"><key><!-- 2 bytes --></key></enc>)");
  EXPECT_EQ(secret.String(), R"(<enc type="pkmsg"><key>pw</key></enc>)");
}

TEST(NodeTest, JSONForm) {
  const Node n{"iq",
               {{"id", "1"}, {"to", types::JID{"1", 0, 0, 0, "s.whatsapp.net"}}, {"n", std::int64_t{-5}}},
               std::vector<Node>{Node{"b", {}, Bytes{1, 2, 3}}, Node{"c", {}, {}}}};
  const std::string json = boost::json::serialize(boost::json::value_from(n));
  EXPECT_EQ(json, R"({"Tag":"iq","Attrs":{"id":"1","to":"1@s.whatsapp.net","n":-5},"Content":[)"
                  R"({"Tag":"b","Attrs":null,"Content":"AQID"},{"Tag":"c","Attrs":null,"Content":null}]})");

  // A node without content writes "Content": null, which the reader refuses; every other
  // form reads back.
  Node back;
  // The child "c" has no content and is written with null, so reading the whole tree fails because
  // of that one child.
  EXPECT_FALSE(back.UnmarshalJSON(json).has_value());
  Node full = n;
  // Removes "c", the node without content, so that the rest can make the round trip.
  std::get<std::vector<Node>>(full.Content).pop_back();
  ASSERT_TRUE(back.UnmarshalJSON(boost::json::serialize(boost::json::value_from(full))).has_value());
  EXPECT_EQ(back, full);

  Node r;
  // Mixes key case and one attribute per JSON kind. The fractions 1.9 and -2.7 are cut towards
  // zero to 1 and -2, and the value of "k" is clamped to the largest int64.
  ASSERT_TRUE(r.UnmarshalJSON(R"({"tag":"x","ATTRS":{"a":"status@broadcast","b":"123@lid","c":1.9,"d":-2.7,)"
                              R"("e":true,"f":null,"g":[1,2],"h":"x@newsletter","i":"5@g.us","j":"1.2.3@x",)"
                              R"("k":18446744073709551615},"other":1,"Content":""})")
                  .has_value());
  EXPECT_EQ(r.Tag, "x");
  EXPECT_EQ(*r.Attrs.Find("a"), AttrValue(types::StatusBroadcastJID));
  EXPECT_EQ(*r.Attrs.Find("b"), AttrValue(std::string("123@lid")));
  EXPECT_EQ(*r.Attrs.Find("c"), AttrValue(std::int64_t{1}));
  EXPECT_EQ(*r.Attrs.Find("d"), AttrValue(std::int64_t{-2}));
  EXPECT_EQ(*r.Attrs.Find("e"), AttrValue(true));
  EXPECT_EQ(*r.Attrs.Find("f"), AttrValue(std::monostate{}));
  EXPECT_EQ(*r.Attrs.Find("g"), AttrValue(RawJSON{"[1,2]"}));
  EXPECT_EQ(*r.Attrs.Find("h"), AttrValue(types::JID{"x", 0, 0, 0, "newsletter"}));
  EXPECT_EQ(*r.Attrs.Find("i"), AttrValue(types::JID{"5", 0, 0, 0, "g.us"}));
  EXPECT_EQ(*r.Attrs.Find("j"), AttrValue(std::string("1.2.3@x")));
  EXPECT_EQ(*r.Attrs.Find("k"), AttrValue(INT64_MAX));
  EXPECT_EQ(r.Content, NodeContent(Bytes{}));

  Node none;
  // Leaving "Content" out is accepted, in contrast to the explicit null in the table below.
  ASSERT_TRUE(none.UnmarshalJSON(R"({"Tag":"x"})").has_value());
  EXPECT_EQ(none.Content, NodeContent());

  struct Bad {
    std::string_view json;
    std::string_view error;  // empty: any error
  };
  for (const auto& c : std::initializer_list<Bad>{
           {R"({"Tag":"x","Content":null})", "node content must be an array of nodes or a base64 string"},
           {R"({"Tag":"x","Content":5})", "node content must be an array of nodes or a base64 string"},
           {R"({"Tag":"x","Content":[{"Tag":"y","Content":{}}]})",
            "node content must be an array of nodes or a base64 string"},
           {R"({"Tag":"x","Content":"%%%"})", ""},
           {R"({"Tag":5})", ""},
           {R"([1])", ""},
           {R"({"Tag":)", ""},
       }) {
    // The tag "keep" must survive each failed read, including those that fail only after a "Tag"
    // was parsed.
    Node target{"keep", {}, {}};
    auto res = target.UnmarshalJSON(c.json);
    // Stops the test here on an unexpected success, since error() may be called only on a failed
    // result.
    ASSERT_FALSE(res.has_value()) << c.json;
    if (!c.error.empty()) {
      EXPECT_EQ(res.error().message(), c.error);
    }
    EXPECT_EQ(target.Tag, "keep");
  }
}

}  // namespace
}  // namespace parlo::binary
