/*
 * Builds the list message in a plain content message first, then moves it into the secret-carrying
 * wrapper and adds the stanza nodes. Sections and rows keep their request order, and their
 * positions feed the default row ids. Nothing is validated, so a request without sections still
 * yields a message.
 */
#include "pkg/sendMessage/interactive/list.h"

#include <fmt/format.h>

namespace meridian::sendmessage::interactive {

using WAWebProtobufsE2E::ListMessage;

InteractiveContent BuildListMessage(const ListStruct& r) {
  WAWebProtobufsE2E::Message content;
  ListMessage* list = content.mutable_listmessage();
  list->set_title(r.Title);
  list->set_description(r.Description);
  list->set_buttontext(r.ButtonText.empty() ? "Ver Menu" : r.ButtonText);
  list->set_footertext(r.FooterText);
  list->set_listtype(ListMessage::SINGLE_SELECT);
  for (size_t s = 0; s < r.Sections.size(); ++s) {
    const Section& section = r.Sections[s];
    ListMessage::Section* out = list->add_sections();
    out->set_title(section.Title.empty() ? " " : section.Title);
    for (size_t k = 0; k < section.Rows.size(); ++k) {
      const Row& row = section.Rows[k];
      ListMessage::Row* o = out->add_rows();
      o->set_title(row.Title.empty() ? " " : row.Title);
      // Both indexes count from zero: the first row of the second section becomes "row_1_0". An id
      // given by the caller is used as it stands.
      o->set_description(row.Description);
      // The section's position is part of the default id: the recipient's choice reports the
      // id back, and two sections answering alike could not be told apart.
      o->set_rowid(row.RowId.empty() ? fmt::format("row_{}_{}", s, k) : row.RowId);
    }
  }

  InteractiveContent result;
  // `list` points into `content`, so all filling has to be finished before this move.
  result.Message = wrapWithSecret(std::move(content));
  result.MessageType = "ListMessage";
  using parlo::binary::Node;
  Node listNode{"list", {{"v", std::string("2")}, {"type", std::string("single_select")}}, {}};
  result.AdditionalNodes.push_back(Node{"biz", {}, std::vector<Node>{listNode}});
  // Appended after the "biz" node; for a group number the vector keeps that node alone.
  appendBotNode(r.Number, result.AdditionalNodes);
  return result;
}

}  // namespace meridian::sendmessage::interactive
