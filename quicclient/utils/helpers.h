#pragma once

// Names, codes and small byte/text conversions shared by every part of the
// library. Each user embeds or holds its own Helpers; an instance only holds
// fixed texts, so it may be read from several threads at once.

#include <msquic.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nalo/export.h"

namespace quicclient::quic::quicutils {

// Content-service message codes. Each travels on the wire as its
// four-character tag (see Helpers::getStringFromFourCc). The gaps are
// deliberate: requests 0-9, answers 20-24, QUIC channel names from 30.
enum class FourCC : int {
    REQUEST_SERVICE_LIST = 0,
    REQUEST_FILE_LIST = 1,
    CREATE_SERVICE = 2,
    DELETE_SERVICE = 3,
    DELETE_FILE = 4,
    DOWNLOAD_FILE = 5,
    UPLOAD_FILE = 6,
    UPDATE = 7,
    REPLAY = 8,
    REQUEST_CONTENT_LIST = 9,
    RESPONSE = 20,
    RESPONSE_SERVICE_LIST = 21,
    RESPONSE_DOWNLOAD_FILE = 22,
    RESPONSE_FILE_LIST = 23,
    RESPONSE_CONTENT_LIST = 24,
    QUIC_VID_ = 30,
    QUIC_IMU_ = 31,
    NONE = -1,
};

class NALO_EXPORT Helpers {
public:
    Helpers();
    ~Helpers();

    // --- Names and codes ---------------------------------------------------

    // Name of an msquic status ("SUCCESS", "ABORTED", ...); "UNKNOWN" for any
    // value without one. The text is a literal, valid for the program's life.
    const char* QuicStatusToString(unsigned int Status);

    // The msquic enumerator's name for an event type; "NOT_DEFINED" otherwise.
    std::string getConnectionEventName(QUIC_CONNECTION_EVENT_TYPE _type);
    std::string getStreamEventName(QUIC_STREAM_EVENT_TYPE _type);

    // Tag of a code; "none" for NONE and for values that are no enumerator.
    std::string getStringFromFourCc(FourCC _fourcc);
    // Code whose tag equals the text exactly (case-sensitive, whole text);
    // NONE when there is none, "none" included.
    FourCC getFourCcFromString(std::string _fourcc);

    // --- Byte and text conversions (all integers little-endian) ------------

    std::shared_ptr<std::vector<uint8_t>> convertUint32ToUint8(uint32_t value);
    std::shared_ptr<std::vector<uint8_t>> convertUint64ToUint8(uint64_t value);
    // Read the first 4 (8) bytes; later bytes are ignored. Throws
    // std::out_of_range when the buffer is shorter.
    uint32_t convertUint8ToUint32(std::shared_ptr<std::vector<uint8_t>> vec);
    uint64_t convertUint8ToUint64(std::shared_ptr<std::vector<uint8_t>> vec);

    // Byte-for-byte copies; zero bytes are ordinary bytes.
    std::shared_ptr<std::vector<uint8_t>> convertStringToUint8(std::string str);
    std::string convertUint8ToString(std::shared_ptr<std::vector<uint8_t>> strVec);

    // Moves the first numBytes bytes of source to the end of dest, in place on
    // the callers' buffers. Throws std::out_of_range, changing neither buffer,
    // when source holds fewer bytes or numBytes is negative.
    void readBytes(int numBytes, std::shared_ptr<std::vector<uint8_t>> source,
                   std::shared_ptr<std::vector<uint8_t>> dest);

    // Hands out a heap copy of the text's bytes (no terminator) and its size.
    // The caller owns the copy and releases it with delete[]; the empty text
    // gives a null pointer and 0.
    void strToUint8(std::string _str, std::pair<uint8_t*, size_t>& _pair);

    // Decimal text to port-sized number: parsed like std::stoi (leading blanks,
    // optional sign, digits up to the first non-digit); values outside 0-65535
    // give 0. std::stoi's invalid_argument / out_of_range pass through.
    uint16_t convertStringToUint16(std::string str);

    // ASCII A-Z to a-z; every other byte unchanged; no locale involved.
    std::string convertStringToLowercase(std::string s);

    // Cuts input at every whole occurrence of delimiter; k occurrences give
    // k + 1 pieces, empty ones kept. An empty delimiter gives input whole.
    std::vector<std::string> split(std::string input, std::string delimiter);

    // Decodes hex digit pairs of the zero-terminated HexBuffer into OutBuffer.
    // Returns the byte count, or 0 (writing nothing) when it exceeds
    // OutBufferLen. An odd last digit is ignored; non-hex characters decode as 0.
    uint32_t DecodeHexBuffer(const char* HexBuffer, uint32_t OutBufferLen, uint8_t* OutBuffer);
    uint8_t DecodeHexChar(char c);

private:
    // Connection event names, each holding its own name.
    std::string QUIC_CONNECTION_EVENT_CONNECTED;
    std::string QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT;
    std::string QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER;
    std::string QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE;
    std::string QUIC_CONNECTION_EVENT_RESUMED;
    std::string QUIC_CONNECTION_EVENT_RESUMPTION_TICKET_RECEIVED;
    std::string QUIC_CONNECTION_EVENT_LOCAL_ADDRESS_CHANGED;
    std::string QUIC_CONNECTION_EVENT_PEER_ADDRESS_CHANGED;
    std::string QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED;
    std::string QUIC_CONNECTION_EVENT_STREAMS_AVAILABLE;
    std::string QUIC_CONNECTION_EVENT_PEER_NEEDS_STREAMS;
    std::string QUIC_CONNECTION_EVENT_IDEAL_PROCESSOR_CHANGED;
    std::string QUIC_CONNECTION_EVENT_DATAGRAM_STATE_CHANGED;
    std::string QUIC_CONNECTION_EVENT_DATAGRAM_RECEIVED;
    std::string QUIC_CONNECTION_EVENT_DATAGRAM_SEND_STATE_CHANGED;
    std::string QUIC_CONNECTION_EVENT_PEER_CERTIFICATE_RECEIVED;

    std::string NOT_DEFINED;

    // Stream event names, each holding its own name.
    std::string QUIC_STREAM_EVENT_START_COMPLETE;
    std::string QUIC_STREAM_EVENT_RECEIVE;
    std::string QUIC_STREAM_EVENT_SEND_COMPLETE;
    std::string QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN;
    std::string QUIC_STREAM_EVENT_PEER_SEND_ABORTED;
    std::string QUIC_STREAM_EVENT_PEER_RECEIVE_ABORTED;
    std::string QUIC_STREAM_EVENT_SEND_SHUTDOWN_COMPLETE;
    std::string QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE;
    std::string QUIC_STREAM_EVENT_IDEAL_SEND_BUFFER_SIZE;

    // Content-service tags.
    std::string FOURCC_CREATE_SERVICE;
    std::string FOURCC_DELETE_SERVICE;
    std::string FOURCC_DELETE_FILE;
    std::string FOURCC_UPLOAD_FILE;
    std::string FOURCC_DOWNLOAD_FILE;
    std::string FOURCC_REQUEST_FILE_LIST;
    std::string FOURCC_REQUEST_SERVICE_LIST;
    std::string FOURCC_REQUEST_CONTENT_LIST;
    std::string FOURCC_RESPONSE_DOWNLOAD_FILE;
    std::string FOURCC_RESPONSE_SERVICE_LIST;
    std::string FOURCC_RESPONSE_FILE_LIST;
    std::string FOURCC_RESPONSE_CONTENT_LIST;
    std::string FOURCC_UPDATE;
    std::string FOURCC_REPLAY;
    std::string FOURCC_RESPONSE;
    std::string FOURCC_VID_;
    std::string FOURCC_IMU_;
    std::string FOURCC_NONE;
};

} // namespace quicclient::quic::quicutils
