#pragma once

// The records the client's headers name only in declarations. Includers that use one include
// its own header, so including the client parses neither the message protobufs nor the whole
// event catalogue.
namespace WAWebProtobufsWa6 {
class ClientPayload;
}
namespace WAWebProtobufsE2E {
class Message;
class PollVoteMessage;
class PollUpdateMessage;
class ReactionMessage;
class EncReactionMessage;
class HistorySyncNotification;
}  // namespace WAWebProtobufsE2E
namespace WACommon {
class MessageKey;
}
namespace WAWebProtobufsWeb {
class WebMessageInfo;
}
namespace WAWebProtobufsHistorySync {
class HistorySync;
}
namespace WAMsgApplication {
class MessageApplication_Metadata;
}
namespace parlo::armadillo {
class RealMessageApplicationSub;
}
namespace parlo::types::events {
struct Message;
struct Receipt;
}  // namespace parlo::types::events
namespace parlo::appstate {
struct PatchInfo;
}
namespace parlo::util {
class SerialQueue;
}
