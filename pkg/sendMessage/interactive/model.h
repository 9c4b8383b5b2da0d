#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/sendMessage/model.h"

namespace meridian::sendmessage::interactive {

// One requested button of POST /send/button. Types are compared byte for byte: only the
// exact lower-case "reply", "url", "call", "copy" and "pix" mean anything.
struct Button {
  std::string Type;         // "type"
  std::string DisplayText;  // "displayText"
  std::string Id;           // "id"
  std::string CopyCode;     // "copyCode"
  std::string URL;          // "url"
  std::string PhoneNumber;  // "phoneNumber"
  // The pix payment button's fields.
  std::string Currency;  // "currency"
  std::string Name;      // "name", the merchant's name
  std::string KeyType;   // "keyType": "phone", "email", "cpf", "cnpj" or "random"
  std::string Key;       // "key"
};

// The body of POST /send/button.
struct ButtonStruct {
  std::string Number;       // "number"
  std::string Title;        // "title"
  std::string Description;  // "description"
  std::string Footer;       // "footer"
  std::vector<Button> Buttons;
  int32_t Delay = 0;                      // "delay", milliseconds of typing
  std::vector<std::string> MentionedJID;  // "mentionedJid"
  bool MentionAll = false;                // "mentionAll"
  std::optional<bool> FormatJid;          // "formatJid"; absent is not false
  QuotedStruct Quoted;                    // "quoted"
  std::string ImageUrl;                   // "imageUrl"
  std::string VideoUrl;                   // "videoUrl"
  // Ends when the caller's connection closes; the typing delay waits on it. Not read from
  // the body.
  parlo::util::Context Caller;
};

struct Row {
  std::string Title;        // "title"
  std::string Description;  // "description"
  std::string RowId;        // "rowId"; what the recipient's choice reports back
};

struct Section {
  std::string Title;  // "title"
  std::vector<Row> Rows;
};

// The body of POST /send/list.
struct ListStruct {
  std::string Number;       // "number"
  std::string Title;        // "title"
  std::string Description;  // "description"
  std::string ButtonText;   // "buttonText"
  std::string FooterText;   // "footerText"
  std::vector<Section> Sections;
  int32_t Delay = 0;
  std::vector<std::string> MentionedJID;
  bool MentionAll = false;
  std::optional<bool> FormatJid;
  QuotedStruct Quoted;
  // Ends when the caller's connection closes; the typing delay waits on it. Not read from
  // the body.
  parlo::util::Context Caller;
};

struct CarouselCardHeaderStruct {
  std::string Title;     // "title"
  std::string Subtitle;  // "subtitle"
  std::string ImageUrl;  // "imageUrl"
  std::string VideoUrl;  // "videoUrl"
};

struct CarouselCardBodyStruct {
  std::string Text;  // "text"
};

// A card's button. The type is compared in upper case: "URL", "CALL", "COPY", and anything
// else (the empty text included) is a quick reply.
struct CarouselButtonStruct {
  std::string Type;         // "type"
  std::string DisplayText;  // "displayText"
  std::string Id;           // "id": the reply id, a URL button's address, a CALL button's number
  std::string CopyCode;     // "copyCode"
};

struct CarouselCardStruct {
  CarouselCardHeaderStruct Header;  // "header"
  CarouselCardBodyStruct Body;      // "body"
  std::string Footer;               // "footer"
  std::vector<CarouselButtonStruct> Buttons;
};

// The body of POST /send/carousel.
struct CarouselStruct {
  std::string Number;  // "number"
  std::string Body;    // "body"
  std::string Footer;  // "footer"
  int32_t Delay = 0;
  std::optional<bool> FormatJid;
  QuotedStruct Quoted;
  std::vector<CarouselCardStruct> Cards;
  // Ends when the caller's connection closes; the typing delay waits on it. Not read from
  // the body.
  parlo::util::Context Caller;
};

}  // namespace meridian::sendmessage::interactive
