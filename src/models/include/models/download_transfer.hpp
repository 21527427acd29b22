// One model-file transfer from an HTTPS server onto the disk: resume of a
// partial file when an expected checksum or a kept validator vouches for it,
// redirects only to permitted hosts, no address on this computer or a
// private network, the body streamed into "<target>.part" while it is
// hashed, paced progress, limits on stalls and size, the checksum compared,
// and the partial file synced and renamed onto the target, and the folder
// synced (the validator is written the same way), so that a power cut loses
// neither a finished download nor the match of a partial file and its
// validator.
//
// What each end leaves on the disk:
//   done                                   partial renamed onto the target, validator removed
//   cancelled                              partial and validator kept
//   size over 256 GiB announced, HTTP
//   status or connection failure           nothing touched
//   stall, stream, write, flush or open    partial kept as far as written (a whole-file
//                                          reply truncated it), validator kept or replaced
//   more bytes than announced or 256 GiB   partial and validator removed
//   checksum mismatch                      partial and validator removed
//   rename failure, or a file that
//   appeared at the target meanwhile       partial and validator kept
//   folder sync failure                    target in place, validator removed
//
// The partial file and its validator are reached through the target folder's
// handle and never through a link: a link, fifo or device at either name
// fails the download before anything is read, sent or written.
//
// Blocking: run it on the blocking pool. Thread-safe across transfers (each
// has its own client); the cancel flag may be set from any thread and is
// seen within 200 ms, while waiting for a connection, for the reply's
// headers or for a body chunk, and between read-back chunks.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "models/download_registry.hpp"
#include "models/download_request.hpp"
#include "models/download_settings.hpp"
#include "net/url.hpp"
#include "shell/channel.hpp"

namespace quill::models {

// Sends checking and progress events on `on_event` itself; done, cancelled
// and error are the caller's to send. `url` comes from check_download_url;
// `partial` is beside `target`.
Result<DownloadEnd> download_to_file(const net::Url& url, const std::filesystem::path& partial,
                                     const std::filesystem::path& target, const DownloadRequest& request,
                                     const CancelFlag& cancel, const shell::ChannelPtr& on_event,
                                     const DownloadSettings& settings);

// The host keys a transfer may resolve with filtering: the first URL's host
// and every host a redirect was allowed to. Used on the client's thread only.
using DownloadHostSet = std::set<std::string>;

// The redirect rule: at most 9 redirects, then only to hosts
// redirect_target_allowed admits; an allowed host joins the set.
Status check_redirect(const net::Url& next, const std::vector<net::Url>& visited, bool custom,
                      DownloadHostSet& hosts);

// The resolver of a transfer: for a name in the set, only public addresses,
// and "<name> is on this computer or a private network, which model downloads
// may not use" when none is left.
Result<std::vector<net::IpAddress>> resolve_download_host(const std::string& name, const DownloadHostSet& hosts,
                                                          const Resolver& resolver);

}  // namespace quill::models
