/*
 * Checks the list builder through its public result: the message as golden text and the extra
 * nodes as one line each. A shared two-section request mixes given and missing titles and ids;
 * other cases change or replace it to isolate one rule.
 */
#include "pkg/sendMessage/interactive/list.h"

#include <set>

#include <gtest/gtest.h>

#include "pkg/sendMessage/interactive/fake_media_fixture_test.h"

namespace meridian::sendmessage::interactive {
namespace {

// The second row has an id but no title, and the second section has rows but no title, so each
// default is seen apart from the other.
ListStruct twoSections() {
  ListStruct req;
  req.Number = "5511999990000@s.whatsapp.net";
  req.Title = "Menu";
  req.Description = "Escolha um item";
  req.ButtonText = "Abrir";
  req.FooterText = "Rodape";
  req.Sections = {
      {"Bebidas", {{"Café", "quente", ""}, {"", "", "own-id"}}},
      {"", {{"Pão", "", ""}, {"Bolo", "doce", ""}}},
  };
  return req;
}

TEST(ListMessage, Golden) {
  auto built = BuildListMessage(twoSections());
  EXPECT_EQ(built.MessageType, "ListMessage");
  // The random secret is checked for its size and replaced by a fixed text, without which the
  // golden could not repeat.
  EXPECT_EQ(structureOf(built.Message), R"golden(messageContextInfo {
  messageSecret: "<secret>"
}
documentWithCaptionMessage {
  message {
    listMessage {
      title: "Menu"
      description: "Escolha um item"
      buttonText: "Abrir"
      listType: SINGLE_SELECT
      sections {
        title: "Bebidas"
        rows {
          title: "Café"
          description: "quente"
          rowID: "row_0_0"
        }
        rows {
          title: " "
          description: ""
          rowID: "own-id"
        }
      }
      sections {
        title: " "
        rows {
          title: "Pão"
          description: ""
          rowID: "row_1_0"
        }
        rows {
          title: "Bolo"
          description: "doce"
          rowID: "row_1_1"
        }
      }
      footerText: "Rodape"
    }
  }
}
)golden");
  // One node per line, in stanza order. The attributes appear as type, then v, although the
  // builder names v first.
  EXPECT_EQ(nodesOf(built.AdditionalNodes),
            "<biz><list type=\"single_select\" v=\"2\"/></biz>\n"
            "<bot biz_bot=\"1\"/>\n");
}

// Three sections of three rows, all without ids, so each row index recurs in each section and only
// the section part keeps the ids apart.
TEST(ListMessage, DefaultRowIdsNeverRepeatAcrossSections) {
  ListStruct req;
  req.Sections.resize(3);
  for (auto& s : req.Sections) s.Rows.resize(3);
  auto built = BuildListMessage(req);
  std::set<std::string> ids;
  for (const auto& s : built.Message.documentwithcaptionmessage().message().listmessage().sections()) {
    // insert reports false in `second` for an id already seen, and the message then names the
    // repeated id.
    for (const auto& r : s.rows()) EXPECT_TRUE(ids.insert(r.rowid()).second) << r.rowid();
  }
  // Also proves that the loops ran: with no rows at all they would pass without checking anything.
  EXPECT_EQ(ids.size(), 9u);
}

TEST(ListMessage, AnEmptyButtonTextReadsVerMenuAndAGroupGetsTheBizNodeAlone) {
  ListStruct req = twoSections();
  req.ButtonText.clear();
  // The "@g.us" suffix is what suppresses the "bot" node; the "biz" node does not depend on the
  // recipient.
  req.Number = "120363000000000000@g.us";
  auto built = BuildListMessage(req);
  EXPECT_EQ(built.Message.documentwithcaptionmessage().message().listmessage().buttontext(), "Ver Menu");
  EXPECT_EQ(nodesOf(built.AdditionalNodes), "<biz><list type=\"single_select\" v=\"2\"/></biz>\n");
  // Sections and rows are not checked: an empty list goes out as it is.
  req.Sections.clear();
  built = BuildListMessage(req);
  EXPECT_EQ(built.Message.documentwithcaptionmessage().message().listmessage().sections_size(), 0);
}

}  // namespace
}  // namespace meridian::sendmessage::interactive
