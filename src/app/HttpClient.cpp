/*
 * Performs one blocking libcurl GET per call. get builds an easy handle from the request. It
 * points writeBody at a Sink that fills either the response body or a newly created file, and lets
 * reportProgress pass transfer counts to the caller's callback. It then turns curl's result into
 * transportError, tooLarge, or a status with content type. Global curl setup runs once per process
 * before any handle is made, and unique_ptrs own the handle, header list and file so every early
 * return frees them.
 */
#include "app/HttpClient.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "app/BuildInfo.h"

namespace velmora {
namespace {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct FileDeleter {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

void initialiseOnce() {
    // curl_global_init is not thread-safe; every transfer passes here first.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

/// Where the body goes while the transfer runs.
struct Sink {
    std::string* memory = nullptr;
    std::FILE* file = nullptr;
    std::uint64_t limit = 0;  // bytes; 0 for none
    std::uint64_t received = 0;
    bool overflow = false;
    bool writeFailed = false;
};

// Called by curl for each chunk; returning anything but the chunk's size aborts the transfer.
// received counts refused chunks too: with a 100-byte limit, a 60-byte chunk passes and a
// following 50-byte chunk brings it to 110 and is refused.
size_t writeBody(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t bytes = size * count;
    sink->received += bytes;
    if (sink->limit != 0 && sink->received > sink->limit) {
        sink->overflow = true;
        return 0;  // makes curl stop with CURLE_WRITE_ERROR
    }
    if (sink->file) {
        if (std::fwrite(data, 1, bytes, sink->file) != bytes) {
            sink->writeFailed = true;
            return 0;  // makes curl stop with CURLE_WRITE_ERROR
        }
        return bytes;
    }
    // Without a file, memory always points at the response body, so in-memory bodies stop at
    // maxMemoryBody even when limit is 0.
    if (sink->memory->size() + bytes > HttpClient::maxMemoryBody) {
        sink->overflow = true;
        return 0;
    }
    sink->memory->append(data, bytes);
    return bytes;
}

// curl may pass negative counts before sizes are known; they become 0. A false from the callback
// returns nonzero, which curl treats as an abort.
int reportProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    const auto* request = static_cast<const HttpRequest*>(user);
    const bool keepGoing = request->onProgress(static_cast<std::uint64_t>(now < 0 ? 0 : now),
                                               static_cast<std::uint64_t>(total < 0 ? 0 : total));
    return keepGoing ? 0 : 1;
}

}  // namespace

std::string HttpClient::userAgent() {
    return std::string("velmora-teacher/") + BuildInfo::version();
}

HttpResponse HttpClient::get(const HttpRequest& request) {
    initialiseOnce();
    HttpResponse response;
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        response.transportError = "curl_easy_init failed";
        return response;
    }
    std::unique_ptr<curl_slist, HeaderListDeleter> headers;
    for (const auto& header : request.headers) {
        // On failure curl_slist_append returns null and leaves the old list, which headers still
        // owns and frees on return.
        curl_slist* grown = curl_slist_append(headers.get(), header.c_str());
        if (!grown) {
            response.transportError = "out of memory";
            return response;
        }
        // release before reset because grown still contains the old nodes; resetting alone would
        // free the list that grown extends.
        headers.release();
        headers.reset(grown);
    }

    Sink sink;
    sink.memory = &response.body;
    sink.limit = request.maxBodyBytes;
    std::unique_ptr<std::FILE, FileDeleter> file;
    if (request.outputFile) {
        // The "x" mode fails when the file already exists, so a download never overwrites an
        // existing file.
        file.reset(std::fopen(request.outputFile->c_str(), "wbx"));
        if (!file) {
            response.transportError = "cannot create " + request.outputFile->string();
            return response;
        }
        sink.file = file.get();
    }

    // curl writes a detailed failure message here; the buffer must outlive curl_easy_perform.
    char errorText[CURL_ERROR_SIZE] = {};
    const long seconds = static_cast<long>(request.timeout.count());
    const std::string agent = userAgent();
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
    // Releases are fetched over the web only; never file:, ftp: or anything a redirect names.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // The timeout is an idle timeout, as for the platform's URL requests: a large download
    // may take longer than 60 s as long as bytes keep arriving.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, seconds);
    // Example: with the default 60 s, the transfer aborts once it averages below 1 byte per second
    // for 60 s.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, seconds);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // worker threads: no SIGALRM for DNS timeouts
    if (request.deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *request.deadline - std::chrono::steady_clock::now());
        // A deadline already passed fails without contacting the server. Otherwise the remaining
        // time becomes a total timeout, e.g. 2.5 s left gives 2500 ms.
        if (left.count() <= 0) {
            response.transportError = "deadline passed before the request";
            return response;
        }
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    if (request.maxBodyBytes != 0) {
        // Refused before the body when the server announces a larger one.
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(request.maxBodyBytes));
    }
    if (!request.outputFile) {
        // API answers may come compressed; a downloaded file must stay byte for byte what
        // the server holds, or its signature would not match.
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    if (request.onProgress) {
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, reportProgress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &request);
    }

    const CURLcode result = curl_easy_perform(h);
    if (file && std::fflush(file.get()) != 0) sink.writeFailed = true;

    char* effective = nullptr;
    // The effective URL is recorded before the result is checked, so failed transfers also show
    // where redirects led.
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
        response.effectiveURL = effective;
    }
    if (result != CURLE_OK) {
        // Size comes first: a chunk refused by the sink and a server-announced size over
        // CURLOPT_MAXFILESIZE both report tooLarge.
        if (sink.overflow || result == CURLE_FILESIZE_EXCEEDED) {
            response.tooLarge = true;
            response.transportError = "response too large";
        } else if (sink.writeFailed) {
            response.transportError = "cannot write " + request.outputFile->string();
        } else {
            // The buffer's text is used when curl wrote one, else the generic text for the code.
            response.transportError = errorText[0] ? errorText : curl_easy_strerror(result);
        }
        return response;
    }
    // Any HTTP status, 404 or 500 included, counts as an answer: transportError stays unset and
    // the caller judges status.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    char* type = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) {
        response.contentType = type;
    }
    return response;
}

}  // namespace velmora
