/*
 * Turns parsed JSON values into the reply records of the signalling server. The read_json overload
 * of a record lists its keys on an ObjectReader as required, optional or defaulted, and the result
 * of finish() becomes its own result. That choice decides how an incomplete reply ends: a missing
 * required key fails the read, while a missing optional or defaulted key passes and leaves the
 * caller to notice the gap. Envelope records hand their fields to a reader shared through the
 * authentication library instead.
 */
#include "desktop/signaling/signal_records.hpp"

namespace hv::desktop {

using core::JsonResult;
using core::JsonValue;
using core::ObjectReader;

JsonResult<void> read_json(const JsonValue& v, PermissionFlags& out) {
  return core::read_whole(out, [&](PermissionFlags& p) {
    ObjectReader reader(v, "struct PermissionFlags");
    // Key i and flag i are paired by index alone, so kPermissionKeys and permission_at must keep
    // the same order; otherwise one permission would be read into another's flag.
    for (std::size_t i = 0; i < authentication::kPermissionKeys.size(); ++i) {
      reader.defaulted(authentication::kPermissionKeys[i], authentication::permission_at(p, i));
    }
    return reader.finish();
  });
}

// An inbox without a waiting request is a successful read with request unset, not an error.
JsonResult<void> read_json(const JsonValue& v, InboxBody& out) {
  return core::read_whole(out, [&](InboxBody& b) {
    return ObjectReader(v, "struct InboxBody").optional("request", b.request).finish();
  });
}

// WireEnvelope and channel::Item go through one field reader, so the keys they accept cannot drift
// apart.
JsonResult<void> read_json(const JsonValue& v, WireEnvelope& out) {
  return authentication::read_envelope_fields(v, out, "struct WireEnvelope");
}

JsonResult<void> read_json(const JsonValue& v, EnvelopeList& out) {
  return core::read_whole(out, [&](EnvelopeList& l) {
    return ObjectReader(v, "struct EnvelopeList").required("envelopes", l.envelopes).finish();
  });
}

namespace channel {

JsonResult<void> read_json(const JsonValue& v, Item& out) {
  return authentication::read_envelope_fields(v, out, "struct Item");
}

JsonResult<void> read_json(const JsonValue& v, List& out) {
  return core::read_whole(out, [&](List& l) {
    return ObjectReader(v, "struct List").required("envelopes", l.envelopes).finish();
  });
}

}  // namespace channel

// An absent claimSecret passes as an empty string, so the caller has to check its length; an
// absent remoteDesktopReady fails the read.
JsonResult<void> read_json(const JsonValue& v, CreateBody& out) {
  return core::read_whole(out, [&](CreateBody& b) {
    return ObjectReader(v, "struct CreateBody")
        .required("requestId", b.request_id)
        .defaulted("claimSecret", b.claim_secret)
        .required("remoteDesktopReady", b.remote_desktop_ready)
        .finish();
  });
}

// {"found":false} alone is a complete reply and leaves status empty.
JsonResult<void> read_json(const JsonValue& v, StatusBody& out) {
  return core::read_whole(out, [&](StatusBody& b) {
    return ObjectReader(v, "struct StatusBody")
        .required("found", b.found)
        .defaulted("status", b.status)
        .optional("sessionToken", b.session_token)
        .finish();
  });
}

// Even {} reads successfully, with no session id and expiry 0, so success here does not prove that
// a session was granted.
JsonResult<void> read_json(const JsonValue& v, DecisionBody& out) {
  return core::read_whole(out, [&](DecisionBody& b) {
    return ObjectReader(v, "struct DecisionBody")
        .optional("sessionId", b.session_id)
        .optional("relayTicket", b.relay_ticket)
        .defaulted("expiresUnixMs", b.expires_unix_ms)
        .defaulted("permissions", b.permissions)
        .finish();
  });
}

JsonResult<void> read_json(const JsonValue& v, PermissionsUpdateBody& out) {
  return core::read_whole(out, [&](PermissionsUpdateBody& b) {
    return ObjectReader(v, "struct PermissionsUpdateBody")
        .required("permissions", b.permissions)
        .finish();
  });
}

// Unlike in DecisionBody, the id and the expiry are required here, so a redeemed session cannot
// lack them.
JsonResult<void> read_json(const JsonValue& v, RedeemedBody& out) {
  return core::read_whole(out, [&](RedeemedBody& b) {
    return ObjectReader(v, "struct RedeemedBody")
        .required("sessionId", b.session_id)
        .required("expiresUnixMs", b.expires_unix_ms)
        .defaulted("permissions", b.permissions)
        .finish();
  });
}

JsonResult<void> read_json(const JsonValue& v, RedeemBody& out) {
  return core::read_whole(out, [&](RedeemBody& b) {
    return ObjectReader(v, "struct RedeemBody")
        .required("session", b.session)
        .optional("relayTicket", b.relay_ticket)
        .finish();
  });
}

// Because open is required, a status reply with "session":{} fails instead of reading as a closed
// session.
JsonResult<void> read_json(const JsonValue& v, SessionFlag& out) {
  return core::read_whole(out, [&](SessionFlag& b) {
    return ObjectReader(v, "struct SessionFlag").required("open", b.open).finish();
  });
}

JsonResult<void> read_json(const JsonValue& v, SessionStatusBody& out) {
  return core::read_whole(out, [&](SessionStatusBody& b) {
    return ObjectReader(v, "struct SessionStatusBody")
        .required("found", b.found)
        .optional("session", b.session)
        .finish();
  });
}

// An error body without a code, such as {"error":"x"}, fails to read, which leaves the caller the
// HTTP status to go by.
JsonResult<void> read_json(const JsonValue& v, ErrorBody& out) {
  return core::read_whole(out, [&](ErrorBody& b) {
    return ObjectReader(v, "struct ErrorBody").required("code", b.code).finish();
  });
}

JsonResult<void> read_json(const JsonValue& v, LoginBody& out) {
  return core::read_whole(out, [&](LoginBody& b) {
    return ObjectReader(v, "struct LoginBody").required("token", b.token).finish();
  });
}

// online is required even beside found, so {"found":true} is refused rather than taken for an
// offline device.
JsonResult<void> read_json(const JsonValue& v, LookupResponse& out) {
  return core::read_whole(out, [&](LookupResponse& b) {
    return ObjectReader(v, "struct LookupResponse")
        .required("found", b.found)
        .required("online", b.online)
        .optional("publicKeyHex", b.public_key_hex)
        .finish();
  });
}

// {} is a valid reply here: a handshake in which neither public key is present yet.
JsonResult<void> read_json(const JsonValue& v, HandshakeBody& out) {
  return core::read_whole(out, [&](HandshakeBody& b) {
    return ObjectReader(v, "struct HandshakeBody")
        .optional("clientPublicHex", b.client_public_hex)
        .optional("viewerPublicHex", b.viewer_public_hex)
        .optional("clientOffer", b.client_offer)
        .finish();
  });
}

}  // namespace hv::desktop
