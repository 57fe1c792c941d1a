/*
 * Turns a status, a content type and extra headers into the text that goes before an HTTP/1.x
 * body, with the reason phrase looked up by Reason.
 */
#include "exporter/http_response.h"

namespace exporter {

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Request Entity Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

std::string ResponseHead(int minor_version, int status, const char* type, size_t length,
                         const HeaderList& headers, bool closing) {
  // Any minor version other than 0 is answered as HTTP/1.1.
  std::string head = minor_version == 0 ? "HTTP/1.0 " : "HTTP/1.1 ";
  head += std::to_string(status);
  head += ' ';
  head += Reason(status);
  head += "\r\nContent-Type: ";
  head += type;
  for (const auto& [name, value] : headers) {
    head += "\r\n";
    head += name;
    head += ": ";
    head += value;
  }
  head += "\r\nContent-Length: " + std::to_string(length);
  // The first CRLF ends the Content-Length line and the last one is the blank line that ends the
  // head. When closing is false no Connection header is written.
  head += closing ? "\r\nConnection: close\r\n\r\n" : "\r\n\r\n";
  return head;
}

}  // namespace exporter
