/*
 * Declares the service between the /user handlers and the WhatsApp client. A handler passes a
 * filled request record and the instance it has resolved, and gets back a Result with either the
 * value or the error to answer with. Required fields are checked by the handlers, while the form
 * of a phone number is checked behind this interface.
 */
#pragma once

#include <memory>
#include <vector>

#include "parlo/types/user.h"
#include "parlo/util/error.h"
#include "pkg/feature/client_check.h"
#include "pkg/feature/picture.h"
#include "pkg/instance/model.h"
#include "pkg/user/model.h"

namespace meridian::user {

// Inline, so that all sources including this header share one object.
inline const parlo::util::ErrorCode ErrInvalidPhoneNumber{"invalid phone number"};

// The /user operations on the caller's connected client; each starts with the client check.
class UserService {
 public:
  virtual ~UserService() = default;
  // Fails as a whole when one of the numbers can't be parsed.
  virtual parlo::util::Result<UserCollection> GetUser(const CheckUserStruct& data, const instance::Instance& inst) = 0;
  // The registration check; a failed query is an error, never an empty success.
  virtual parlo::util::Result<CheckUserCollection> CheckUser(const CheckUserStruct& data,
                                                             const instance::Instance& inst) = 0;
  virtual parlo::util::Result<parlo::types::ProfilePictureInfo> GetAvatar(const GetAvatarStruct& data,
                                                                          const instance::Instance& inst) = 0;
  virtual parlo::util::Result<std::vector<ContactInfo>> GetContacts(const instance::Instance& inst) = 0;
  // A failed fetch is an error, never a record of empty settings.
  virtual parlo::util::Result<parlo::types::PrivacySettings> GetPrivacy(const instance::Instance& inst) = 0;
  // Writes all seven settings and returns them as fetched afterwards. After an error, some of them
  // may already have changed.
  virtual parlo::util::Result<parlo::types::PrivacySettings> SetPrivacy(const PrivacyStruct& data,
                                                                        const instance::Instance& inst) = 0;
  virtual parlo::util::Result<parlo::types::Blocklist> BlockContact(const BlockStruct& data,
                                                                    const instance::Instance& inst) = 0;
  virtual parlo::util::Result<parlo::types::Blocklist> UnlockContact(const BlockStruct& data,
                                                                     const instance::Instance& inst) = 0;
  virtual parlo::util::Result<parlo::types::Blocklist> GetBlockList(const instance::Instance& inst) = 0;
  // The record carries an address, not image data: the picture is downloaded as part of the call,
  // so a failed download is an error here too.
  virtual parlo::util::Result<void> SetProfilePicture(const SetProfilePictureStruct& data,
                                                      const instance::Instance& inst) = 0;
  virtual parlo::util::Result<void> SetProfileName(const SetProfileNameStruct& data,
                                                   const instance::Instance& inst) = 0;
  virtual parlo::util::Result<void> SetProfileStatus(const SetProfileStatusStruct& data,
                                                     const instance::Instance& inst) = 0;
};

using feature::PictureDownload;

// The caller owns the result. The download argument may be left out; its default value is then
// handed to feature::downloadPicture as it is when a profile picture is set.
std::unique_ptr<UserService> NewUserService(feature::Services services, PictureDownload download = {});

}  // namespace meridian::user
