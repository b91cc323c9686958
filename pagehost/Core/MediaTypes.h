// The media types the server names in "Content-Type", chosen by the
// extension of the request's URI. Used by HTTPConnection::fileContextType.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

// Extension with its leading "." and the media type sent for it, in the
// order they are searched.
inline constexpr std::pair<std::string_view, std::string_view>
    builtin_mime_types[] = {
        {".html", "text/html"},
        {".htm", "text/html"},
        {".shtm", "text/html"},
        {".shtml", "text/html"},
        {".css", "text/css"},
        {".js", "application/x-javascript"},
        {".ico", "image/x-icon"},
        {".gif", "image/gif"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".txt", "text/plain"},
        {".torrent", "application/x-bittorrent"},
        {".wav", "audio/x-wav"},
        {".mp3", "audio/x-mp3"},
        {".mid", "audio/mid"},
        {".m3u", "audio/x-mpegurl"},
        {".ogg", "audio/ogg"},
        {".ram", "audio/x-pn-realaudio"},
        {".xml", "text/xml"},
        {".json", "text/json"},
        {".xslt", "application/xml"},
        {".xsl", "application/xml"},
        {".ra", "audio/x-pn-realaudio"},
        {".doc", "application/msword"},
        {".exe", "application/octet-stream"},
        {".zip", "application/x-zip-compressed"},
        {".xls", "application/excel"},
        {".tgz", "application/x-tar-gz"},
        {".tar", "application/x-tar"},
        {".gz", "application/x-gunzip"},
        {".arj", "application/x-arj-compressed"},
        {".rar", "application/x-arj-compressed"},
        {".rtf", "application/rtf"},
        {".pdf", "application/pdf"},
        {".swf", "application/x-shockwave-flash"},
        {".mpg", "video/mpeg"},
        {".webm", "video/webm"},
        {".mpeg", "video/mpeg"},
        {".mov", "video/quicktime"},
        {".mp4", "video/mp4"},
        {".m4v", "video/x-m4v"},
        {".asf", "video/x-ms-asf"},
        {".avi", "video/x-msvideo"},
        {".bmp", "image/bmp"},
        {".ttf", "application/x-font-ttf"},
};

// The media type of the first row whose extension equals "." + extension
// without regard to case; nullopt when extension is empty or no row has it.
std::optional<std::string_view> mediaTypeForExtension(
    std::string_view extension);
