#pragma once
// Every four-byte tag that opens a message on the wire or a stored blob. Codecs name
// their tag from here, never with a literal, so a tag is spelt once and two messages
// cannot share one unnoticed.
#include "core/bytes.hpp"

namespace hv::core::tags {

// ---- Session link: the screen stream (host → operator unless noted)
inline constexpr MessageTag kFullFrame{"HVF2"};        // whole picture as one JPEG
inline constexpr MessageTag kTileFrame{"HVT2"};        // changed tiles as JPEGs
inline constexpr MessageTag kPing{"HVPG"};             // operator's ping and the host's pong
inline constexpr MessageTag kStreamAck{"HVAK"};        // operator acknowledges a frame
inline constexpr MessageTag kFeedback{"HVFB"};         // operator's stream feedback (JSON)
inline constexpr MessageTag kCaptureSettings{"HVS1"};  // operator's capture settings (JSON)
inline constexpr MessageTag kBye{"HVBY"};              // either side ends the session
inline constexpr MessageTag kMonitorList{"HVMN"};      // host's monitors (JSON)
inline constexpr MessageTag kPermissions{"HVP1"};      // permissions the host granted (JSON)
inline constexpr MessageTag kSoundChunk{"HVA1"};       // IMA ADPCM sound chunk

// ---- Session link: input (operator → host)
inline constexpr MessageTag kMouse{"HVM1"};     // mouse event (JSON)
inline constexpr MessageTag kKeyboard{"HVK1"};  // keyboard event (JSON)

// ---- Session link: connection set-up and unattended access
inline constexpr MessageTag kCandidates{"HVC1"};        // direct-link candidates bundle (JSON)
inline constexpr MessageTag kUnattendedLogin{"RUA1"};   // operator's unattended credentials
inline constexpr MessageTag kUnattendedResult{"RUA2"};  // host's verdict on them (one byte)

// ---- Session link: file transfer, clipboard and chat
inline constexpr MessageTag kFileTransfer{"RFT1"};  // file control (JSON) and data frames
inline constexpr MessageTag kClipboard{"RCB1"};     // clipboard text or request (JSON)
inline constexpr MessageTag kChat{"RCH1"};          // one chat message (JSON)
inline constexpr MessageTag kChatSignal{"RCS1"};    // chat signal: one letter T, I or O

// ---- Relay and direct links, below the session link
inline constexpr MessageTag kRelayJoin{"RRJ1"};    // joins a session on the relay
inline constexpr MessageTag kRelayData{"RRD1"};    // one payload through the relay
inline constexpr MessageTag kRelayAck{"RRA1"};     // relay's answer to a join
inline constexpr MessageTag kDirectHello{"RPH1"};  // first frame on a direct TCP link

// ---- Stored data
inline constexpr MessageTag kProtectedBlob{"HVDP"};  // data sealed with the user's key

}  // namespace hv::core::tags
