#pragma once

#include <string>
#include <vector>

#include "parlo/util/clock.h"
#include "parlo/util/error.h"
#include "pkg/sendMessage/interactive/content.h"
#include "pkg/sendMessage/interactive/model.h"

namespace meridian::sendmessage::interactive {

inline const parlo::util::ErrorCode ErrTooManyReplyButtons{"máximo de 3 botões do tipo 'reply' permitidos"};
inline const parlo::util::ErrorCode ErrReplyMixedWithOthers{
    "botões do tipo 'reply' não podem ser misturados com outros tipos"};
inline const parlo::util::ErrorCode ErrPixNotAlone{"botão do tipo 'pix' não pode ser combinado com outros botões"};

// How the requested buttons may be combined: at most three quick replies, quick replies
// alone, a pix button alone. The first rule broken is the error.
parlo::util::Result<void> CheckButtonCombination(const std::vector<Button>& buttons);

// The native-flow button of one requested button; a type of no known meaning yields a button
// with neither name nor parameters. `now` stamps a copy button that has no id.
WAWebProtobufsE2E::InteractiveMessage::NativeFlowMessage::NativeFlowButton NativeFlowButtonOf(
    const Button& button, parlo::util::WallTime now);

// The "payment_info" parameters of a pix button: an order of zero value and the merchant's
// static Pix key, under a fresh 11-character reference.
std::string PixPaymentParamsJSON(const Button& button);

// The message of a button request: the quick-reply shape for reply buttons alone, the payment
// shape for a pix button, the native-flow shape otherwise; wrapped with a message secret and
// marked as an interactive business message. Header media (quick replies only) comes from
// `media`. Fails with the combination rules' errors.
parlo::util::Result<InteractiveContent> BuildButtonMessage(const ButtonStruct& request, HeaderMedia& media,
                                                           parlo::util::WallTime now);

}  // namespace meridian::sendmessage::interactive
