/* sshmodule/handle - one connection as the Python module holds it: the session, its lock, its open channels. */
#include "sshmodule/handle.h"

namespace velzar {
namespace sshmodule {

void SessionHandle::end() noexcept
{
    for (ChannelHandle* channel : channels)
        channel->drop();
    channels.clear();
    if (session && connected)
        session->disconnect("Normal Shutdown");
    session.reset();
    connected = false;
}

ChannelHandle::~ChannelHandle()
{
    std::lock_guard<std::mutex> lock(owner_->mutex);
    owner_->channels.erase(this);
    channel_.reset();
}

void ChannelHandle::adopt(ssh::Channel channel)
{
    channel_.emplace(std::move(channel));
    owner_->channels.insert(this);
}

ssh::Channel& ChannelHandle::channel()
{
    if (!channel_)
        throw ssh::Error(ssh::Failure::Ended, "the channel is closed");
    return *channel_;
}

}  // namespace sshmodule
}  // namespace velzar
