// The chat dock's object name: the chat plug-in gives it, and the UI libraries
// and the chat-focus guard recognise the chat panel by it.
#pragma once

namespace sarnet_chat {

inline constexpr char dockObjectName[] = "sarnet_chat_prototype_dock";

}  // namespace sarnet_chat
