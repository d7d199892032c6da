// The vocabulary shared by frame-sharing servers, clients and the server
// directory: the keys of a server description, the surface type, the
// messaging protocol names, the notification names and the message types of
// the information channel between a client and a server.
//
// A server description is a dictionary (foundation::Value):
//   SluiceServerDescriptionAppNameKey            application name (string)
//   SluiceServerDescriptionDictionaryVersionKey  0
//   SluiceServerDescriptionNameKey               server name (string)
//   SluiceServerDescriptionSurfacesKey           [{SluiceSurfaceType: SluiceSurfaceTypeIOSurface}]
//   SluiceServerDescriptionUUIDKey               server identity (string)
//   SluiceServerDescriptionMessagingProtocol     (clients only) the transport to use
#pragma once

#include <cstdint>

namespace sharing {

// Description keys; each key is the string of its own name.
inline constexpr const char* SluiceServerDescriptionAppNameKey = "SluiceServerDescriptionAppNameKey";
inline constexpr const char* SluiceServerDescriptionDictionaryVersionKey = "SluiceServerDescriptionDictionaryVersionKey";
inline constexpr const char* SluiceServerDescriptionNameKey = "SluiceServerDescriptionNameKey";
inline constexpr const char* SluiceServerDescriptionSurfacesKey = "SluiceServerDescriptionSurfacesKey";
inline constexpr const char* SluiceServerDescriptionUUIDKey = "SluiceServerDescriptionUUIDKey";
inline constexpr const char* SluiceServerDescriptionMessagingProtocol = "SluiceServerDescriptionMessagingProtocol";
inline constexpr const char* SluiceSurfaceType = "SluiceSurfaceType";
inline constexpr const char* SluiceSurfaceTypeIOSurface = "SluiceSurfaceTypeIOSurface";

// The description version this code writes and reads.
inline constexpr int kServerDescriptionVersion = 0;

// Transports of the information channel, by protocol name.
inline constexpr const char* SluiceMessagingProtocolCFMessage_v1 = "SluiceMessagingProtocolCFMessage_v1";
inline constexpr const char* SluiceMessagingProtocolPortMessage_v1 = "SluiceMessagingProtocolPortMessage_v1";

// The server directory's notices. On the bus (distributed notifications)
// the user info is the server description; in the process (the default
// notification centre) the same, with the directory as the object.
inline constexpr const char* SluiceServerAnnounceNotification = "SluiceServerAnnounceNotification";
inline constexpr const char* SluiceServerUpdateNotification = "SluiceServerUpdateNotification";
inline constexpr const char* SluiceServerRetireNotification = "SluiceServerRetireNotification";
// Posted on the bus by a directory when it starts; every server answers
// with its announcement, so a new directory learns of the servers already
// running.
inline constexpr const char* SluiceServerAnnounceRequest = "SluiceServerAnnounceRequest";

// Client to server, addressed to the server identity; the payload is the
// client's own identity (the name of its message receiver).
enum ClientMessage : std::uint32_t {
    kAddInfoClient = 0,
    kAddFrameClient = 1,
    kRemoveInfoClient = 2,
    kRemoveFrameClient = 3,
};

// Server to client, addressed to the client identity.
enum ServerMessage : std::uint32_t {
    kServerNameMessage = 0,  // payload: the server name (string)
    kNewFrameMessage = 1,    // no payload; to frame clients, after each frame
    kSurfaceIdMessage = 2,   // payload: the surface id (integer, unsigned 32-bit)
    kRetireMessage = 3,      // no payload; the server is going away
};

}  // namespace sharing
