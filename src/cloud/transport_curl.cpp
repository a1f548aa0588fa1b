// The release-service transport on libcurl, driven through a multi handle so
// that the caller's stop token can wake the transfer and abandon it at once.
//
// What goes on the wire for a direct request: the request line, "Host" (which
// HTTP/1.1 requires; over HTTP/2 the :authority pseudo-header instead) and the
// caller's headers. libcurl's own "Accept: */*" is replaced by the caller's
// Accept, no User-Agent is set, no Accept-Encoding is offered, and the
// "Proxy-Connection" header libcurl adds when it talks to a proxy is removed.
// Credentials written into the URL are sent as basic authorisation, as any
// HTTP client does with them.
#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "cloud/transport.h"

namespace corvelle::cloud {
namespace {

// Headers libcurl adds on its own and that we ask it to leave out; an entry
// without a value removes the header.
constexpr const char* kSuppressedHeaders[] = {"Proxy-Connection:"};

// How long one wait for socket activity lasts at most; the stop token and
// the timeout wake it earlier.
constexpr int kPollMillis = 1000;

CURLcode GlobalInit() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return code;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// Keeps the easy handle in the multi handle while the transfer runs.
class Attached {
 public:
  Attached(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    code_ = curl_multi_add_handle(multi_, easy_);
  }
  ~Attached() {
    if (code_ == CURLM_OK) curl_multi_remove_handle(multi_, easy_);
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  CURLMcode code() const { return code_; }

 private:
  CURLM* const multi_;
  CURL* const easy_;
  CURLMcode code_;
};

// The state the callbacks see.
struct Transfer {
  std::stop_token stop;
  std::size_t limit = 0;
  HttpAnswer answer;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  const std::size_t n = size * count;
  const std::size_t room = t->limit - t->answer.body.size();
  if (n > room) {
    // Keep what fits and end the transfer: the rest is never read.
    t->answer.body.append(data, room);
    t->answer.cut_off = true;
    return 0;
  }
  t->answer.body.append(data, n);
  return n;
}

int OnProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(arg)->stop.stop_requested() ? 1 : 0;
}

Error CurlError(CURLcode code, const char* detail) {
  std::string msg = detail[0] != '\0' ? detail : curl_easy_strerror(code);
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return Error(std::make_error_code(std::errc::timed_out), std::move(msg));
  }
  return Error(std::move(msg));
}

Error MultiError(CURLMcode code) {
  return Error(std::string("curl: ") + curl_multi_strerror(code));
}

class CurlTransport : public Transport {
 public:
  Result<HttpAnswer> Get(std::stop_token stop, const HttpGet& request) const override;
};

Result<HttpAnswer> CurlTransport::Get(std::stop_token stop, const HttpGet& request) const {
  if (stop.stop_requested()) return Error::Cancelled();
  if (CURLcode code = GlobalInit(); code != CURLE_OK) {
    return Error(std::string("curl: ") + curl_easy_strerror(code));
  }
  // What libcurl points at lives longer than the handles that point at it.
  Transfer transfer;
  transfer.stop = stop;
  transfer.limit = request.body_limit;
  char detail[CURL_ERROR_SIZE] = {};
  HeaderList headers;
  HeaderList proxy_headers;
  const auto append = [](HeaderList& list, const char* line) {
    curl_slist* grown = curl_slist_append(list.get(), line);
    if (grown == nullptr) return false;
    (void)list.release();
    list.reset(grown);
    return true;
  };
  for (const std::string& h : request.headers) {
    if (!append(headers, h.c_str())) return Error("curl: out of memory");
  }
  for (const char* h : kSuppressedHeaders) {
    if (!append(headers, h) || !append(proxy_headers, h)) return Error("curl: out of memory");
  }

  EasyHandle easy(curl_easy_init());
  MultiHandle multi(curl_multi_init());
  if (!easy || !multi) return Error("curl: could not create a transfer");

  CURL* e = easy.get();
  const CURLcode set[] = {
      curl_easy_setopt(e, CURLOPT_URL, request.url.c_str()),
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L),
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get()),
      curl_easy_setopt(e, CURLOPT_PROXYHEADER, proxy_headers.get()),
      curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"),
      curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"),
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L),
      curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L),
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L),
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L),
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count())),
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L),
      // A cancelled transfer does not wait for a name lookup still running.
      curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L),
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody),
      curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer),
      curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L),
      curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress),
      curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer),
      curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail),
  };
  for (CURLcode code : set) {
    if (code != CURLE_OK) return Error(std::string("curl: ") + curl_easy_strerror(code));
  }

  Attached attached(multi.get(), e);
  if (attached.code() != CURLM_OK) return MultiError(attached.code());
  // Declared after the handles: it is gone before they are cleaned up.
  std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });

  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
      return MultiError(mc);
    }
    if (running == 0) break;
    if (stop.stop_requested()) return Error::Cancelled();
    if (CURLMcode mc = curl_multi_poll(multi.get(), nullptr, 0, kPollMillis, nullptr);
        mc != CURLM_OK) {
      return MultiError(mc);
    }
  }

  CURLcode result = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
  }
  if (result == CURLE_ABORTED_BY_CALLBACK || (result != CURLE_OK && stop.stop_requested())) {
    return Error::Cancelled();
  }
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && transfer.answer.cut_off)) {
    return CurlError(result, detail);
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  transfer.answer.status = static_cast<int>(status);
  return std::move(transfer.answer);
}

}  // namespace

std::unique_ptr<Transport> NewTransport() { return std::make_unique<CurlTransport>(); }

}  // namespace corvelle::cloud
