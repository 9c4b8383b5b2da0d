/*
 * Describes a sticker pack as a StickerPack holding a list of StickerPackItem records. Both pair
 * their members with hyphenated JSON keys through kJSONFields, and list them again for
 * Boost.Describe, so a change to a member must reach the struct, the table and the list. An item
 * also offers getters under the names a media download expects, letting it stand in for a message
 * without sharing a base class.
 */
#pragma once

// The metadata of a sticker pack, as the service's JSON answer gives it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "parlo/types/json_keys.h"

namespace parlo::types {

// One sticker, downloadable like a media message.
struct StickerPackItem {
  std::vector<std::uint8_t> MediaKey;
  std::vector<std::uint8_t> EncFileHash;
  std::vector<std::uint8_t> FileHash;
  std::string DirectPath;
  std::string URL;
  // Starts at 0, so a size that was never filled in looks the same as a stated size of zero.
  std::int64_t FileSize = 0;
  std::string MimeType;
  std::int64_t Height = 0;
  std::int64_t Width = 0;
  std::vector<std::string> Emojis;
  std::string AccessibilityText;
  std::string Handle;
  std::vector<std::uint8_t> StickerHashWithoutMeta;
  std::string PreviewWebpID;
  bool operator==(const StickerPackItem&) const = default;
  static constexpr JSONField kJSONFields[] = {{"MediaKey", "media-key"},
                                              {"EncFileHash", "enc-file-hash"},
                                              {"FileHash", "file-hash"},
                                              {"DirectPath", "direct-path"},
                                              {"URL", "url"},
                                              {"FileSize", "file-size"},
                                              {"MimeType", "mimetype"},
                                              {"Height", "height"},
                                              {"Width", "width"},
                                              {"Emojis", "emojis"},
                                              {"AccessibilityText", "accessibility-text"},
                                              {"Handle", "handle"},
                                              {"StickerHashWithoutMeta", "sticker-hash-without-meta"},
                                              {"PreviewWebpID", "preview-webp-id"}};

  // What a media download reads of a message.
  const std::string& GetDirectPath() const { return DirectPath; }
  // The getters for text and bytes return references into the item. A caller that needs the data
  // after the item is gone or changed must copy it.
  const std::vector<std::uint8_t>& GetMediaKey() const { return MediaKey; }
  // The hash names differ between the two sides: FileHash answers as the file's SHA-256 and
  // EncFileHash as that of the encrypted file. Both are byte vectors, so swapping them would still
  // compile.
  const std::vector<std::uint8_t>& GetFileSHA256() const { return FileHash; }
  const std::vector<std::uint8_t>& GetFileEncSHA256() const { return EncFileHash; }
  std::int64_t GetFileSizeBytes() const { return FileSize; }
};
BOOST_DESCRIBE_STRUCT(StickerPackItem, (),
                      (MediaKey, EncFileHash, FileHash, DirectPath, URL, FileSize, MimeType, Height, Width, Emojis,
                       AccessibilityText, Handle, StickerHashWithoutMeta, PreviewWebpID))

// The pack's FileSize is a text, unlike a sticker's.
struct StickerPack {
  std::string StickerPackID;
  std::string Name;
  std::string Publisher;
  std::string Description;
  // Must be parsed before it can be added to or compared with the items' numeric sizes.
  std::string FileSize;
  std::string ImageDataHash;
  // An entry can be empty, so check each one before using it. Empty entries still count in size()
  // and keep the positions of those after them.
  std::vector<std::optional<StickerPackItem>> Stickers;
  // Animated and Lottie are integers, not bools, so a reader expecting true or false in the JSON
  // would not match these members.
  std::int64_t Animated = 0;
  std::int64_t Lottie = 0;
  std::vector<std::string> PreviewImageIDs;
  std::string TrayImageID;
  std::string TrayImagePreview;
  bool operator==(const StickerPack&) const = default;
  static constexpr JSONField kJSONFields[] = {{"StickerPackID", "sticker-pack-id"},
                                              {"Name", "name"},
                                              {"Publisher", "publisher"},
                                              {"Description", "description"},
                                              {"FileSize", "file-size"},
                                              {"ImageDataHash", "image-data-hash"},
                                              {"Stickers", "stickers"},
                                              {"Animated", "animated"},
                                              {"Lottie", "lottie"},
                                              {"PreviewImageIDs", "preview-image-ids"},
                                              {"TrayImageID", "tray-image-id"},
                                              {"TrayImagePreview", "tray-image-preview"}};
};
// Lists the same members as the struct, in the same order. A member left out here would still take
// part in operator== but stay unseen by code that walks the description.
BOOST_DESCRIBE_STRUCT(StickerPack, (),
                      (StickerPackID, Name, Publisher, Description, FileSize, ImageDataHash, Stickers, Animated, Lottie,
                       PreviewImageIDs, TrayImageID, TrayImagePreview))

}  // namespace parlo::types
