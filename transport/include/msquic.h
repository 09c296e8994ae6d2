/*
 * The msquic v2 API (Linux flavour) as offered by our QUIC transport.
 *
 * Names, values and struct layouts are msquic's, so application code written
 * against msquic compiles unchanged here and against a system msquic. The
 * implementation behind it lives in transport/src (ngtcp2 + GnuTLS).
 *
 * Compatibility rule: this file only ever grows. Never renumber or reorder.
 */
#ifndef NALO_MSQUIC_H
#define NALO_MSQUIC_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Annotation stubs: msquic samples decorate callbacks with these.          */
/* ------------------------------------------------------------------------ */
#ifndef _IRQL_requires_max_
#define _IRQL_requires_max_(x)
#endif
#ifndef _Function_class_
/* The argument is dropped by the preprocessor before the compiler sees it, so it may name types or
   constants that exist nowhere. The #ifndef guard lets a definition made earlier, for example by
   another header, stay in force. */
#define _Function_class_(x)
#endif
#ifndef _In_
#define _In_
#endif
#ifndef _In_opt_
#define _In_opt_
#endif
#ifndef _Out_
#define _Out_
#endif
#ifndef _Inout_
#define _Inout_
#endif
#ifndef _In_z_
#define _In_z_
#endif
#ifndef _In_opt_z_
#define _In_opt_z_
#endif
#ifndef _In_reads_
#define _In_reads_(x)
#endif
#ifndef _In_reads_bytes_
#define _In_reads_bytes_(x)
#endif
#ifndef _In_reads_opt_
#define _In_reads_opt_(x)
#endif
#ifndef _In_reads_bytes_opt_
#define _In_reads_bytes_opt_(x)
#endif
#ifndef _Out_writes_bytes_opt_
#define _Out_writes_bytes_opt_(x)
#endif
#ifndef _Outptr_
#define _Outptr_
#endif
#ifndef _Pre_defensive_
#define _Pre_defensive_
#endif
#ifndef _When_
/* Takes exactly two arguments, split at the first top-level comma. A comma inside parentheses does
   not split, so a nested annotation call may stand as either argument. */
#define _When_(a, b)
#endif
#ifndef _At_
#define _At_(a, b)
#endif
#ifndef _Pre_notnull_
#define _Pre_notnull_
#endif
#ifndef _Post_invalid_
#define _Post_invalid_
#endif
#ifndef _Success_
#define _Success_(x)
#endif
#ifndef _Check_return_
#define _Check_return_
#endif

#define QUIC_API
#define QUIC_MAIN_EXPORT
/* With static, each source file gets its own copy of the address helpers below, so many C and C++
   files can include this header without duplicate or missing symbols at link time. */
#define QUIC_INLINE static inline

/* ------------------------------------------------------------------------ */
/* Basic types                                                              */
/* ------------------------------------------------------------------------ */
typedef unsigned char BOOLEAN;
#ifndef TRUE
/* BOOLEAN is an unsigned char, so an int stored in it keeps just its low 8 bits: a flag test that
   yields 0x0100 becomes 0, which reads as FALSE. Compare with != 0 before storing such a result. */
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* One opaque pointer type stands for registrations, configurations, listeners, connections and
   streams alike. The compiler therefore cannot tell them apart, and passing a stream where a
   connection belongs still compiles. */
typedef struct QUIC_HANDLE* HQUIC;
/* A plain 64-bit integer: the 62-bit limit comes from QUIC's variable-length integers, which spend
   two bits on their length, and the type does not enforce it. Check values against QUIC_UINT62_MAX
   before handing them on as error codes. */
typedef uint64_t QUIC_UINT62;
/* Equals 4611686018427387903. The ULL suffix is needed because shifting a 32-bit int by 62 places
   is undefined. */
#define QUIC_UINT62_MAX ((1ULL << 62U) - 1)

/* Gives the bytes from the start of Struct to the end of Field, without any padding behind it: a
   4-byte field at offset 184 gives 188. The null pointer is never read, since sizeof does not
   evaluate its operand. */
#define QUIC_STRUCT_SIZE_THRU_FIELD(Struct, Field) \
    (offsetof(Struct, Field) + sizeof(((Struct*)0)->Field))

/* ------------------------------------------------------------------------ */
/* Status codes (Linux values)                                              */
/* ------------------------------------------------------------------------ */
typedef unsigned int QUIC_STATUS;

/* The cast to int matters because QUIC_STATUS is unsigned: PENDING is stored as 4294967294 and
   turns back into -2, which is not a failure. Compared as unsigned, PENDING and CONTINUE would
   both count as errors. */
#define QUIC_FAILED(X) ((int)(X) > 0)
/* True for PENDING and CONTINUE as well as for SUCCESS. Code that needs the operation to be
   finished must compare with QUIC_STATUS_SUCCESS instead. */
#define QUIC_SUCCEEDED(X) ((int)(X) <= 0)

#define QUIC_STATUS_SUCCESS ((QUIC_STATUS)0)
/* The two negative codes are the non-failures besides 0. Error codes must stay positive as an int,
   or QUIC_FAILED would miss them. */
#define QUIC_STATUS_PENDING ((QUIC_STATUS)-2)
#define QUIC_STATUS_CONTINUE ((QUIC_STATUS)-1)
/* Errors from here on reuse errno values, so their numbers are those of the platform's errno.h:
   EINVAL, for instance, is 22 on Linux. Print or compare them by name, not by number. */
#define QUIC_STATUS_OUT_OF_MEMORY ((QUIC_STATUS)ENOMEM)
#define QUIC_STATUS_INVALID_PARAMETER ((QUIC_STATUS)EINVAL)
#define QUIC_STATUS_INVALID_STATE ((QUIC_STATUS)EPERM)
#define QUIC_STATUS_NOT_SUPPORTED ((QUIC_STATUS)EOPNOTSUPP)
#define QUIC_STATUS_NOT_FOUND ((QUIC_STATUS)ENOENT)
/* An alias with the same value as NOT_FOUND, so a switch that lists both as cases does not
   compile. */
#define QUIC_STATUS_FILE_NOT_FOUND QUIC_STATUS_NOT_FOUND
#define QUIC_STATUS_BUFFER_TOO_SMALL ((QUIC_STATUS)EOVERFLOW)
#define QUIC_STATUS_HANDSHAKE_FAILURE ((QUIC_STATUS)ECONNABORTED)
#define QUIC_STATUS_ABORTED ((QUIC_STATUS)ECANCELED)
#define QUIC_STATUS_ADDRESS_IN_USE ((QUIC_STATUS)EADDRINUSE)
#define QUIC_STATUS_INVALID_ADDRESS ((QUIC_STATUS)EAFNOSUPPORT)
/* ETIMEDOUT and the ETIME of the next code are different errno values, so a timed-out connection
   can be told from one closed for being idle. */
#define QUIC_STATUS_CONNECTION_TIMEOUT ((QUIC_STATUS)ETIMEDOUT)
#define QUIC_STATUS_CONNECTION_IDLE ((QUIC_STATUS)ETIME)
#define QUIC_STATUS_INTERNAL_ERROR ((QUIC_STATUS)EIO)
#define QUIC_STATUS_CONNECTION_REFUSED ((QUIC_STATUS)ECONNREFUSED)
#define QUIC_STATUS_PROTOCOL_ERROR ((QUIC_STATUS)EPROTO)
#define QUIC_STATUS_VER_NEG_ERROR ((QUIC_STATUS)EPROTONOSUPPORT)
#define QUIC_STATUS_UNREACHABLE ((QUIC_STATUS)EHOSTUNREACH)
/* ENOKEY here, like ESTRPIPE for the stream limit below, is a Linux errno name. Code that uses
   these macros will not compile where errno.h lacks them. */
#define QUIC_STATUS_TLS_ERROR ((QUIC_STATUS)ENOKEY)
#define QUIC_STATUS_USER_CANCELED ((QUIC_STATUS)EOWNERDEAD)
#define QUIC_STATUS_ALPN_NEG_FAILURE ((QUIC_STATUS)ENOPROTOOPT)
#define QUIC_STATUS_STREAM_LIMIT_REACHED ((QUIC_STATUS)ESTRPIPE)
#define QUIC_STATUS_ALPN_IN_USE ((QUIC_STATUS)EPROTOTYPE)
#define QUIC_STATUS_ADDRESS_NOT_AVAILABLE ((QUIC_STATUS)EADDRNOTAVAIL)

/* Lies far above the errno range, so a TLS or certificate code cannot be mistaken for an
   errno-based one. It still fits a positive int, which keeps QUIC_FAILED true for the codes built
   on it. */
#define QUIC_STATUS_ERROR_BASE 200000000
/* Comes to 200000256, with room for the 256 possible one-byte TLS alerts before the certificate
   range begins at 200000512. */
#define QUIC_STATUS_TLS_ERROR_BASE (256 + QUIC_STATUS_ERROR_BASE)
#define QUIC_STATUS_CERT_ERROR_BASE (512 + QUIC_STATUS_ERROR_BASE)

/* The mask keeps the result inside its 256-value range: the highest, alert 255, gives 200000511,
   one below the first certificate code. Alert 42 gives 200000298, and subtracting the base gives
   the alert back. */
#define QUIC_STATUS_TLS_ALERT(Alert) ((QUIC_STATUS)(((Alert) & 0xff) + QUIC_STATUS_TLS_ERROR_BASE))
/* Alert 0 becomes 200000256, which is positive, so QUIC_FAILED is true for it even though the
   alert announces an orderly close. */
#define QUIC_STATUS_CLOSE_NOTIFY QUIC_STATUS_TLS_ALERT(0)
#define QUIC_STATUS_BAD_CERTIFICATE QUIC_STATUS_TLS_ALERT(42)
#define QUIC_STATUS_UNSUPPORTED_CERTIFICATE QUIC_STATUS_TLS_ALERT(43)
#define QUIC_STATUS_REVOKED_CERTIFICATE QUIC_STATUS_TLS_ALERT(44)
#define QUIC_STATUS_EXPIRED_CERTIFICATE QUIC_STATUS_TLS_ALERT(45)
#define QUIC_STATUS_UNKNOWN_CERTIFICATE QUIC_STATUS_TLS_ALERT(46)
#define QUIC_STATUS_REQUIRED_CERTIFICATE QUIC_STATUS_TLS_ALERT(116)

/* Unlike the alert macro this one does not mask Val, so the caller keeps it in range. Val 1 gives
   200000513. */
#define QUIC_STATUS_CERT_ERROR(Val) ((QUIC_STATUS)((Val) + QUIC_STATUS_CERT_ERROR_BASE))
#define QUIC_STATUS_CERT_EXPIRED QUIC_STATUS_CERT_ERROR(1)
#define QUIC_STATUS_CERT_UNTRUSTED_ROOT QUIC_STATUS_CERT_ERROR(2)
#define QUIC_STATUS_CERT_NO_CERT QUIC_STATUS_CERT_ERROR(3)

/* ------------------------------------------------------------------------ */
/* Addresses                                                                */
/* ------------------------------------------------------------------------ */
typedef sa_family_t QUIC_ADDRESS_FAMILY;
/* AF_UNSPEC is 0 on Linux, so a zero-filled QUIC_ADDR already has this family, and
   QuicAddrIsWildcard accepts it. */
#define QUIC_ADDRESS_FAMILY_UNSPEC AF_UNSPEC
#define QUIC_ADDRESS_FAMILY_INET AF_INET
#define QUIC_ADDRESS_FAMILY_INET6 AF_INET6

/* The three views share the same bytes, with the size of the largest, sockaddr_in6. On Linux the
   family sits at the same offset in each, so it can be read through Ip before choosing between
   Ipv4 and Ipv6. */
typedef union QUIC_ADDR {
    struct sockaddr Ip;
    struct sockaddr_in Ipv4;
    struct sockaddr_in6 Ipv6;
} QUIC_ADDR;

/* Large enough for "[ipv6%scope]:port". */
#define QUIC_ADDR_STR_LEN 64
/* Wrapping the array in a struct keeps its size with it: sizeof(AddrStr->Address) in
   QuicAddrToString yields 64, where a bare char pointer would yield the size of a pointer. */
typedef struct QUIC_ADDR_STR {
    char Address[QUIC_ADDR_STR_LEN];
} QUIC_ADDR_STR;

QUIC_INLINE QUIC_ADDRESS_FAMILY QuicAddrGetFamily(const QUIC_ADDR* Addr)
{
    return Addr->Ip.sa_family;
}

/* Changes the family alone and converts nothing. An IPv4 address relabelled as INET6 would have
   its address bytes read as flow information, so set the family on a zeroed address and fill in
   the rest afterwards. */
QUIC_INLINE void QuicAddrSetFamily(QUIC_ADDR* Addr, QUIC_ADDRESS_FAMILY Family)
{
    Addr->Ip.sa_family = Family;
}

/* Returns the port in host byte order, which is what QuicAddrSetPort expects. Families other than
   INET6 are read through the IPv4 view, so a zeroed address gives 0. */
QUIC_INLINE uint16_t QuicAddrGetPort(const QUIC_ADDR* Addr)
{
    return ntohs(Addr->Ip.sa_family == AF_INET6 ? Addr->Ipv6.sin6_port : Addr->Ipv4.sin_port);
}

/* Takes the port in host order and stores it in network order: 4433 is 0x1151 and lies in memory
   as 0x11, 0x51. The family picks the field, so set it first. */
QUIC_INLINE void QuicAddrSetPort(QUIC_ADDR* Addr, uint16_t Port)
{
    if (Addr->Ip.sa_family == AF_INET6) {
        Addr->Ipv6.sin6_port = htons(Port);
    } else {
        Addr->Ipv4.sin_port = htons(Port);
    }
}

/* Tells whether the address names no particular host, whatever its port. An address with no family
   counts as a wildcard too, so a zero-filled QUIC_ADDR gives TRUE. */
QUIC_INLINE BOOLEAN QuicAddrIsWildcard(const QUIC_ADDR* Addr)
{
    if (Addr->Ip.sa_family == AF_UNSPEC) {
        return TRUE;
    }
    if (Addr->Ip.sa_family == AF_INET) {
        return Addr->Ipv4.sin_addr.s_addr == htonl(INADDR_ANY);
    }
    if (Addr->Ip.sa_family == AF_INET6) {
        /* Built from the initialiser macro as a static constant, so it is set up once and can be
           compared as raw bytes. */
        static const struct in6_addr Any = IN6ADDR_ANY_INIT;
        return memcmp(&Addr->Ipv6.sin6_addr, &Any, sizeof(Any)) == 0;
    }
    /* Reached for a family that is neither unspecified, INET nor INET6: its layout is unknown
       here, so it is not reported as a wildcard. */
    return FALSE;
}

/* Sets the address to the loopback of its family (INET or INET6). */
QUIC_INLINE void QuicAddrSetToLoopback(QUIC_ADDR* Addr)
{
    /* The family must already be set, because this function reads it and does not write it. The
       port is left alone too, so it may be set before or after. */
    if (Addr->Ip.sa_family == AF_INET6) {
        Addr->Ipv6.sin6_addr = in6addr_loopback;
    } else {
        /* INADDR_LOOPBACK is a host-order number, 0x7F000001, and needs htonl to end up as the
           bytes 127, 0, 0, 1. The IPv6 constant above is a byte array already in network order. */
        Addr->Ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
}

QUIC_INLINE BOOLEAN QuicAddrCompareIp(const QUIC_ADDR* A, const QUIC_ADDR* B)
{
    if (A->Ip.sa_family != B->Ip.sa_family) {
        return FALSE;
    }
    if (A->Ip.sa_family == AF_INET) {
        return A->Ipv4.sin_addr.s_addr == B->Ipv4.sin_addr.s_addr;
    }
    /* Every family but INET ends here. Just the 16 address bytes are compared: scope id and flow
       information play no part, so the same link-local address on two interfaces compares equal. */
    return memcmp(&A->Ipv6.sin6_addr, &B->Ipv6.sin6_addr, sizeof(struct in6_addr)) == 0;
}

QUIC_INLINE BOOLEAN QuicAddrCompare(const QUIC_ADDR* A, const QUIC_ADDR* B)
{
    /* The ports are read only once the addresses match. By then both families are the same, so
       both ports come from the same view of the union. */
    return QuicAddrCompareIp(A, B) && QuicAddrGetPort(A) == QuicAddrGetPort(B);
}

/* Parses "1.2.3.4" or "::1" (no brackets) with the given port. */
QUIC_INLINE BOOLEAN QuicAddrFromString(const char* AddrStr, uint16_t Port, QUIC_ADDR* Addr)
{
    /* Clears the whole union first, so scope id, flow information and padding are zero in a parsed
       address. It also means the old contents are gone even when parsing fails, and the family is
       then AF_UNSPEC. */
    memset(Addr, 0, sizeof(*Addr));
    /* inet_pton returns 1 for a valid address, 0 for text it cannot parse and -1 for an unknown
       family, hence the exact test. It resolves no names: "localhost" fails here and in the IPv6
       attempt, and the result is FALSE. */
    if (inet_pton(AF_INET, AddrStr, &Addr->Ipv4.sin_addr) == 1) {
        Addr->Ipv4.sin_family = AF_INET;
        Addr->Ipv4.sin_port = htons(Port);
        return TRUE;
    }
    /* Tried once the IPv4 form has been ruled out; no text is valid as both. A scope suffix such
       as "%eth0" is not accepted by inet_pton. */
    if (inet_pton(AF_INET6, AddrStr, &Addr->Ipv6.sin6_addr) == 1) {
        Addr->Ipv6.sin6_family = AF_INET6;
        Addr->Ipv6.sin6_port = htons(Port);
        return TRUE;
    }
    return FALSE;
}

/* Writes the address without its port. */
QUIC_INLINE BOOLEAN QuicAddrToString(const QUIC_ADDR* Addr, QUIC_ADDR_STR* AddrStr)
{
    /* Both arms are cast to const void* because the conditional operator needs one common type,
       and the two address structs are unrelated. */
    const void* Raw = Addr->Ip.sa_family == AF_INET6 ? (const void*)&Addr->Ipv6.sin6_addr
                                                      : (const void*)&Addr->Ipv4.sin_addr;
    return inet_ntop(Addr->Ip.sa_family == AF_INET6 ? AF_INET6 : AF_INET, Raw,
                     AddrStr->Address, sizeof(AddrStr->Address)) != NULL;
}

/* ------------------------------------------------------------------------ */
/* Limits                                                                   */
/* ------------------------------------------------------------------------ */
#define QUIC_MAX_ALPN_LENGTH 255
/* The largest value a uint16_t can hold, matching ServerNameLength in QUIC_NEW_CONNECTION_INFO,
   just as the ALPN limit of 255 matches the one-byte NegotiatedAlpnLength. */
#define QUIC_MAX_SNI_LENGTH 65535
/* Well within the uint16_t DataLength that the resumption ticket call takes. */
#define QUIC_MAX_RESUMPTION_APP_DATA_LENGTH 1000
#define QUIC_STATELESS_RESET_KEY_LENGTH 32
#define QUIC_MAX_TICKET_KEY_COUNT 16
#define QUIC_TLS_SECRETS_MAX_SECRET_LEN 64

#define QUIC_API_VERSION_1 1
#define QUIC_API_VERSION_2 2

/* ------------------------------------------------------------------------ */
/* Enumerations and flags                                                   */
/* ------------------------------------------------------------------------ */
typedef enum QUIC_EXECUTION_PROFILE {
    /* Being 0, this is the profile a zero-initialised QUIC_REGISTRATION_CONFIG asks for. Unlike
       the other three it has no TYPE_ in its name. */
    QUIC_EXECUTION_PROFILE_LOW_LATENCY = 0,
    QUIC_EXECUTION_PROFILE_TYPE_MAX_THROUGHPUT = 1,
    QUIC_EXECUTION_PROFILE_TYPE_SCAVENGER = 2,
    QUIC_EXECUTION_PROFILE_TYPE_REAL_TIME = 3
} QUIC_EXECUTION_PROFILE;

typedef enum QUIC_LOAD_BALANCING_MODE {
    QUIC_LOAD_BALANCING_DISABLED = 0,
    QUIC_LOAD_BALANCING_SERVER_ID_IP = 1,
    QUIC_LOAD_BALANCING_SERVER_ID_FIXED = 2,
    /* Not a mode but the number of modes, here 3. It has no explicit value and must stay last, so
       that a mode added before it raises the count by itself. */
    QUIC_LOAD_BALANCING_COUNT
} QUIC_LOAD_BALANCING_MODE;

typedef enum QUIC_TLS_PROVIDER {
    QUIC_TLS_PROVIDER_SCHANNEL = 0x0000,
    QUIC_TLS_PROVIDER_OPENSSL = 0x0001
} QUIC_TLS_PROVIDER;

typedef enum QUIC_CREDENTIAL_TYPE {
    /* The type decides which pointer in the QUIC_CREDENTIAL_CONFIG union is meaningful; with NONE
       there is no certificate to point to, as is usual for a client that does not identify itself. */
    QUIC_CREDENTIAL_TYPE_NONE = 0,
    QUIC_CREDENTIAL_TYPE_CERTIFICATE_HASH = 1,
    QUIC_CREDENTIAL_TYPE_CERTIFICATE_HASH_STORE = 2,
    QUIC_CREDENTIAL_TYPE_CERTIFICATE_CONTEXT = 3,
    QUIC_CREDENTIAL_TYPE_CERTIFICATE_FILE = 4,
    QUIC_CREDENTIAL_TYPE_CERTIFICATE_FILE_PROTECTED = 5,
    QUIC_CREDENTIAL_TYPE_CERTIFICATE_PKCS12 = 6
} QUIC_CREDENTIAL_TYPE;

typedef enum QUIC_CREDENTIAL_FLAGS {
    /* Each flag below is a single bit, so flags combine with |: CLIENT with
       INDICATE_CERTIFICATE_RECEIVED is 0x11. In C++ the operators defined further down keep the
       result in the enum type. */
    QUIC_CREDENTIAL_FLAG_NONE = 0x00000000,
    /* Marks a client credential. There is no server flag: leaving this bit out describes a server,
       so a zeroed config is a server's. */
    QUIC_CREDENTIAL_FLAG_CLIENT = 0x00000001,
    /* Loading then finishes after the call has returned, and the outcome arrives through
       AsyncHandler in QUIC_CREDENTIAL_CONFIG. */
    QUIC_CREDENTIAL_FLAG_LOAD_ASYNCHRONOUS = 0x00000002,
    /* Turns off the check of the peer's certificate: the link is still encrypted, but the peer's
       identity is not established. */
    QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION = 0x00000004,
    QUIC_CREDENTIAL_FLAG_ENABLE_OCSP = 0x00000008,
    /* Asks for the PEER_CERTIFICATE_RECEIVED connection event, which lets the application take
       part in the decision. The DEFER flag below goes with it: validation errors then arrive in
       the event's deferred fields for the application to judge. */
    QUIC_CREDENTIAL_FLAG_INDICATE_CERTIFICATE_RECEIVED = 0x00000010,
    QUIC_CREDENTIAL_FLAG_DEFER_CERTIFICATE_VALIDATION = 0x00000020,
    QUIC_CREDENTIAL_FLAG_REQUIRE_CLIENT_AUTHENTICATION = 0x00000040,
    QUIC_CREDENTIAL_FLAG_USE_TLS_BUILTIN_CERTIFICATE_VALIDATION = 0x00000080,
    QUIC_CREDENTIAL_FLAG_REVOCATION_CHECK_END_CERT = 0x00000100,
    QUIC_CREDENTIAL_FLAG_REVOCATION_CHECK_CHAIN = 0x00000200,
    QUIC_CREDENTIAL_FLAG_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT = 0x00000400,
    QUIC_CREDENTIAL_FLAG_IGNORE_NO_REVOCATION_CHECK = 0x00000800,
    QUIC_CREDENTIAL_FLAG_IGNORE_REVOCATION_OFFLINE = 0x00001000,
    /* Makes AllowedCipherSuites count. SET_CA_CERTIFICATE_FILE further down does the same for
       CaCertificateFile; a value in either field needs its flag. */
    QUIC_CREDENTIAL_FLAG_SET_ALLOWED_CIPHER_SUITES = 0x00002000,
    QUIC_CREDENTIAL_FLAG_USE_PORTABLE_CERTIFICATES = 0x00004000,
    QUIC_CREDENTIAL_FLAG_USE_SUPPLIED_CREDENTIALS = 0x00008000,
    QUIC_CREDENTIAL_FLAG_USE_SYSTEM_MAPPER = 0x00010000,
    QUIC_CREDENTIAL_FLAG_CACHE_ONLY_URL_RETRIEVAL = 0x00020000,
    QUIC_CREDENTIAL_FLAG_REVOCATION_CHECK_CACHE_ONLY = 0x00040000,
    QUIC_CREDENTIAL_FLAG_INPROC_PEER_CERTIFICATE = 0x00080000,
    QUIC_CREDENTIAL_FLAG_SET_CA_CERTIFICATE_FILE = 0x00100000,
    QUIC_CREDENTIAL_FLAG_DISABLE_AIA = 0x00200000
} QUIC_CREDENTIAL_FLAGS;

/* A mask, not a choice of one: allowing both AES suites is 0x1 | 0x2 = 0x3. */
typedef enum QUIC_ALLOWED_CIPHER_SUITE_FLAGS {
    QUIC_ALLOWED_CIPHER_SUITE_NONE = 0x0,
    QUIC_ALLOWED_CIPHER_SUITE_AES_128_GCM_SHA256 = 0x1,
    QUIC_ALLOWED_CIPHER_SUITE_AES_256_GCM_SHA384 = 0x2,
    QUIC_ALLOWED_CIPHER_SUITE_CHACHA20_POLY1305_SHA256 = 0x4
} QUIC_ALLOWED_CIPHER_SUITE_FLAGS;

typedef enum QUIC_CERTIFICATE_HASH_STORE_FLAGS {
    QUIC_CERTIFICATE_HASH_STORE_FLAG_NONE = 0x0000,
    QUIC_CERTIFICATE_HASH_STORE_FLAG_MACHINE_STORE = 0x0001
} QUIC_CERTIFICATE_HASH_STORE_FLAGS;

typedef enum QUIC_CONNECTION_SHUTDOWN_FLAGS {
    QUIC_CONNECTION_SHUTDOWN_FLAG_NONE = 0x0000,
    /* Closes without telling the peer, which then finds out through its own idle timeout. */
    QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT = 0x0001
} QUIC_CONNECTION_SHUTDOWN_FLAGS;

/* Values run from 0 to 2, so two bits are enough for them: that is the width of
   ServerResumptionLevel in QUIC_SETTINGS. */
typedef enum QUIC_SERVER_RESUMPTION_LEVEL {
    QUIC_SERVER_NO_RESUME = 0,
    QUIC_SERVER_RESUME_ONLY = 1,
    QUIC_SERVER_RESUME_AND_ZERORTT = 2
} QUIC_SERVER_RESUMPTION_LEVEL;

typedef enum QUIC_SEND_RESUMPTION_FLAGS {
    QUIC_SEND_RESUMPTION_FLAG_NONE = 0x0000,
    QUIC_SEND_RESUMPTION_FLAG_FINAL = 0x0001
} QUIC_SEND_RESUMPTION_FLAGS;

typedef enum QUIC_STREAM_SCHEDULING_SCHEME {
    QUIC_STREAM_SCHEDULING_SCHEME_FIFO = 0x0000,
    QUIC_STREAM_SCHEDULING_SCHEME_ROUND_ROBIN = 0x0001,
    /* The number of schemes, 2, and not a scheme. It follows the last real value by itself as long
       as it stays at the end. */
    QUIC_STREAM_SCHEDULING_SCHEME_COUNT
} QUIC_STREAM_SCHEDULING_SCHEME;

typedef enum QUIC_STREAM_OPEN_FLAGS {
    QUIC_STREAM_OPEN_FLAG_NONE = 0x0000,
    /* Streams are bidirectional unless this bit is set. The same flag type comes back in
       PEER_STREAM_STARTED, where it tells the direction of a stream the peer opened. */
    QUIC_STREAM_OPEN_FLAG_UNIDIRECTIONAL = 0x0001,
    QUIC_STREAM_OPEN_FLAG_0_RTT = 0x0002,
    QUIC_STREAM_OPEN_FLAG_DELAY_ID_FC_UPDATES = 0x0004
} QUIC_STREAM_OPEN_FLAGS;

typedef enum QUIC_STREAM_START_FLAGS {
    QUIC_STREAM_START_FLAG_NONE = 0x0000,
    /* Announces the stream to the peer at once. Without it the peer may hear of the stream only
       when its first data arrives. */
    QUIC_STREAM_START_FLAG_IMMEDIATE = 0x0001,
    /* Makes the start fail when the peer's stream limit is used up, instead of waiting for the
       peer to allow more streams. */
    QUIC_STREAM_START_FLAG_FAIL_BLOCKED = 0x0002,
    QUIC_STREAM_START_FLAG_SHUTDOWN_ON_FAIL = 0x0004,
    QUIC_STREAM_START_FLAG_INDICATE_PEER_ACCEPT = 0x0008,
    QUIC_STREAM_START_FLAG_PRIORITY_WORK = 0x0010
} QUIC_STREAM_START_FLAGS;

typedef enum QUIC_STREAM_SHUTDOWN_FLAGS {
    QUIC_STREAM_SHUTDOWN_FLAG_NONE = 0x0000,
    /* Ends the sending side after the queued data has been delivered. The two abort flags give up
       their direction at once instead, and data still on the way may be lost. */
    QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL = 0x0001,
    QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND = 0x0002,
    QUIC_STREAM_SHUTDOWN_FLAG_ABORT_RECEIVE = 0x0004,
    /* Equals ABORT_SEND | ABORT_RECEIVE, 0x2 | 0x4, and is no bit of its own. Testing for it with
       a plain non-zero & is also true when just one direction is aborted. */
    QUIC_STREAM_SHUTDOWN_FLAG_ABORT = 0x0006,
    QUIC_STREAM_SHUTDOWN_FLAG_IMMEDIATE = 0x0008,
    QUIC_STREAM_SHUTDOWN_FLAG_INLINE = 0x0010
} QUIC_STREAM_SHUTDOWN_FLAGS;

typedef enum QUIC_RECEIVE_FLAGS {
    QUIC_RECEIVE_FLAG_NONE = 0x0000,
    QUIC_RECEIVE_FLAG_0_RTT = 0x0001,
    /* Marks the end of the peer's data on this stream, and may come together with the last bytes. */
    QUIC_RECEIVE_FLAG_FIN = 0x0002
} QUIC_RECEIVE_FLAGS;

typedef enum QUIC_SEND_FLAGS {
    QUIC_SEND_FLAG_NONE = 0x0000,
    /* Lets the data leave before the handshake is done. Early data can be replayed, so use it for
       requests that may arrive twice without harm. */
    QUIC_SEND_FLAG_ALLOW_0_RTT = 0x0001,
    /* Starts the stream as part of the send, so no separate StreamStart call is needed. */
    QUIC_SEND_FLAG_START = 0x0002,
    /* Closes the sending side after this data; nothing more can be sent on the stream afterwards. */
    QUIC_SEND_FLAG_FIN = 0x0004,
    QUIC_SEND_FLAG_DGRAM_PRIORITY = 0x0008,
    QUIC_SEND_FLAG_DELAY_SEND = 0x0010,
    QUIC_SEND_FLAG_CANCEL_ON_LOSS = 0x0020,
    QUIC_SEND_FLAG_PRIORITY_WORK = 0x0040,
    QUIC_SEND_FLAG_CANCEL_ON_BLOCKED = 0x0080
} QUIC_SEND_FLAGS;

/* The order carries meaning: QUIC_DATAGRAM_SEND_STATE_IS_FINAL treats every value from
   LOST_DISCARDED up as an end state. A state placed elsewhere would change its answer. */
typedef enum QUIC_DATAGRAM_SEND_STATE {
    QUIC_DATAGRAM_SEND_UNKNOWN = 0,
    QUIC_DATAGRAM_SEND_SENT = 1,
    /* Not final, because a late acknowledgement can still come in; the datagram then ends as
       ACKNOWLEDGED_SPURIOUS rather than LOST_DISCARDED. */
    QUIC_DATAGRAM_SEND_LOST_SUSPECT = 2,
    QUIC_DATAGRAM_SEND_LOST_DISCARDED = 3,
    QUIC_DATAGRAM_SEND_ACKNOWLEDGED = 4,
    QUIC_DATAGRAM_SEND_ACKNOWLEDGED_SPURIOUS = 5,
    QUIC_DATAGRAM_SEND_CANCELED = 6
} QUIC_DATAGRAM_SEND_STATE;

/* True from 3 up: SENT (1) and LOST_SUSPECT (2) give false, ACKNOWLEDGED (4) and CANCELED (6) give
   true. Keep the bookkeeping for a send until this holds, since further state changes can still
   refer to its context. */
#define QUIC_DATAGRAM_SEND_STATE_IS_FINAL(State) \
    ((State) >= QUIC_DATAGRAM_SEND_LOST_DISCARDED)

typedef enum QUIC_CONGESTION_CONTROL_ALGORITHM {
    QUIC_CONGESTION_CONTROL_ALGORITHM_CUBIC = 0,
    QUIC_CONGESTION_CONTROL_ALGORITHM_BBR = 1,
    /* One past the last algorithm, 2 here, for range checks. It is not a value to put into
       QUIC_SETTINGS. */
    QUIC_CONGESTION_CONTROL_ALGORITHM_MAX
} QUIC_CONGESTION_CONTROL_ALGORITHM;

typedef enum QUIC_TLS_ALERT_CODES {
    /* Lies outside the one-byte alert range, since 0 is a real TLS alert, close_notify, and could
       not mean "no alert". Do not pass it to QUIC_STATUS_TLS_ALERT: the mask would cut it to 255. */
    QUIC_TLS_ALERT_CODE_SUCCESS = 0xFFFF,
    QUIC_TLS_ALERT_CODE_UNEXPECTED_MESSAGE = 10,
    QUIC_TLS_ALERT_CODE_BAD_CERTIFICATE = 42,
    QUIC_TLS_ALERT_CODE_UNSUPPORTED_CERTIFICATE = 43,
    QUIC_TLS_ALERT_CODE_CERTIFICATE_REVOKED = 44,
    QUIC_TLS_ALERT_CODE_CERTIFICATE_EXPIRED = 45,
    QUIC_TLS_ALERT_CODE_CERTIFICATE_UNKNOWN = 46,
    QUIC_TLS_ALERT_CODE_ILLEGAL_PARAMETER = 47,
    QUIC_TLS_ALERT_CODE_UNKNOWN_CA = 48,
    QUIC_TLS_ALERT_CODE_ACCESS_DENIED = 49,
    QUIC_TLS_ALERT_CODE_INSUFFICIENT_SECURITY = 71,
    QUIC_TLS_ALERT_CODE_INTERNAL_ERROR = 80,
    QUIC_TLS_ALERT_CODE_USER_CANCELED = 90,
    QUIC_TLS_ALERT_CODE_CERTIFICATE_REQUIRED = 116,
    QUIC_TLS_ALERT_CODE_MAX = 255
} QUIC_TLS_ALERT_CODES;

#ifdef __cplusplus
}

/* C++: flag enums combine with | and & like msquic's. */
#define QUIC_DEFINE_ENUM_FLAG_OPERATORS(T)                                                   \
    inline constexpr T operator|(T a, T b) { return T(((int)a) | ((int)b)); }                \
    inline T& operator|=(T& a, T b) { return a = a | b; }                                    \
    inline constexpr T operator&(T a, T b) { return T(((int)a) & ((int)b)); }                \
    inline T& operator&=(T& a, T b) { return a = a & b; }                                    \
    inline constexpr T operator~(T a) { return T(~((int)a)); }                               \
    inline constexpr T operator^(T a, T b) { return T(((int)a) ^ ((int)b)); }                \
    inline T& operator^=(T& a, T b) { return a = a ^ b; }

/* In C++ the | of two unscoped enum values is an int, which does not convert back to the enum by
   itself; these operators cast it back, so combined flags can be passed directly. The extern "C"
   block is closed around them because overloads that differ just in parameter types cannot share C
   linkage. */
QUIC_DEFINE_ENUM_FLAG_OPERATORS(QUIC_CREDENTIAL_FLAGS)
QUIC_DEFINE_ENUM_FLAG_OPERATORS(QUIC_ALLOWED_CIPHER_SUITE_FLAGS)
QUIC_DEFINE_ENUM_FLAG_OPERATORS(QUIC_CERTIFICATE_HASH_STORE_FLAGS)
QUIC_DEFINE_ENUM_FLAG_OPERATORS(QUIC_CONNECTION_SHUTDOWN_FLAGS)
QUIC_DEFINE_ENUM_FLAG_OPERATORS(QUIC_SEND_RESUMPTION_FLAGS)
QUIC_DEFINE_ENUM_FLAG_OPERATORS(QUIC_STREAM_OPEN_FLAGS)
QUIC_DEFINE_ENUM_FLAG_OPERATORS(QUIC_STREAM_START_FLAGS)
QUIC_DEFINE_ENUM_FLAG_OPERATORS(QUIC_STREAM_SHUTDOWN_FLAGS)
QUIC_DEFINE_ENUM_FLAG_OPERATORS(QUIC_RECEIVE_FLAGS)
QUIC_DEFINE_ENUM_FLAG_OPERATORS(QUIC_SEND_FLAGS)

extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Buffers, registration, credentials                                       */
/* ------------------------------------------------------------------------ */
typedef struct QUIC_BUFFER {
    /* Counts bytes in 32 bits, so one buffer describes at most 4294967295 bytes; longer data needs
       several buffers. */
    uint32_t Length;
    /* Points to memory the struct does not own. For a send, the bytes must stay in place and
       unchanged until the matching SEND_COMPLETE event. The pointer is not const, so sending
       constant data takes a cast. */
    uint8_t* Buffer;
} QUIC_BUFFER;

/* Names the type ahead of its body. The definition further down therefore opens with the struct
   tag alone and needs no typedef of its own. */
typedef struct QUIC_NEW_CONNECTION_INFO QUIC_NEW_CONNECTION_INFO;

typedef struct QUIC_REGISTRATION_CONFIG {
    const char* AppName;
    QUIC_EXECUTION_PROFILE ExecutionProfile;
} QUIC_REGISTRATION_CONFIG;

/* Both certificate types are void, so a QUIC_CERTIFICATE* is a void*: the compiler checks nothing
   about what it points to, and its real type depends on the TLS library in use. */
typedef void QUIC_CERTIFICATE;
typedef void QUIC_CERTIFICATE_CHAIN;

/* A function type, not a pointer; the _HANDLER typedef below adds the pointer. The function type
   can declare a callback in one line, but its definition must spell out the parameters. The
   listener, connection and stream callbacks follow the same pattern. */
typedef void(QUIC_API QUIC_CREDENTIAL_LOAD_COMPLETE)(HQUIC Configuration, void* Context,
                                                      QUIC_STATUS Status);
typedef QUIC_CREDENTIAL_LOAD_COMPLETE* QUIC_CREDENTIAL_LOAD_COMPLETE_HANDLER;

typedef struct QUIC_CERTIFICATE_HASH {
    /* The raw 20-byte SHA-1 hash, not its text: a thumbprint shown as 40 hex digits has to be
       converted first. */
    uint8_t ShaHash[20];
} QUIC_CERTIFICATE_HASH;

typedef struct QUIC_CERTIFICATE_HASH_STORE {
    QUIC_CERTIFICATE_HASH_STORE_FLAGS Flags;
    uint8_t ShaHash[20];
    /* Stored in the struct itself, so a terminated name can have at most 127 characters. */
    char StoreName[128];
} QUIC_CERTIFICATE_HASH_STORE;

/* Note the order: the private key comes first. */
typedef struct QUIC_CERTIFICATE_FILE {
    /* Both members are const char*, so swapped paths in a positional initialiser compile without a
       warning. Assigning the members by name avoids that. */
    const char* PrivateKeyFile;
    const char* CertificateFile;
} QUIC_CERTIFICATE_FILE;

typedef struct QUIC_CERTIFICATE_FILE_PROTECTED {
    const char* PrivateKeyFile;
    const char* CertificateFile;
    const char* PrivateKeyPassword;
} QUIC_CERTIFICATE_FILE_PROTECTED;

typedef struct QUIC_CERTIFICATE_PKCS12 {
    const uint8_t* Asn1Blob;
    /* An explicit length is needed because the blob is binary and may contain zero bytes, so it
       cannot be measured like a string. */
    uint32_t Asn1BlobLength;
    const char* PrivateKeyPassword;
} QUIC_CERTIFICATE_PKCS12;

typedef struct QUIC_CREDENTIAL_CONFIG {
    /* Says which union member below is to be read. Start from a zeroed struct: that gives NONE, no
       flags and null pointers, leaving just the wanted members to set. */
    QUIC_CREDENTIAL_TYPE Type;
    QUIC_CREDENTIAL_FLAGS Flags;
    /* All members share the storage of one pointer, so setting a second one overwrites the first.
       The object pointed to belongs to the caller. */
    union {
        QUIC_CERTIFICATE_HASH* CertificateHash;
        QUIC_CERTIFICATE_HASH_STORE* CertificateHashStore;
        QUIC_CERTIFICATE* CertificateContext;
        QUIC_CERTIFICATE_FILE* CertificateFile;
        QUIC_CERTIFICATE_FILE_PROTECTED* CertificateFileProtected;
        QUIC_CERTIFICATE_PKCS12* CertificatePkcs12;
    };
    const char* Principal;
    void* Reserved;
    /* Used together with the LOAD_ASYNCHRONOUS flag; its Status parameter then carries the result
       of the load. */
    QUIC_CREDENTIAL_LOAD_COMPLETE_HANDLER AsyncHandler;
    QUIC_ALLOWED_CIPHER_SUITE_FLAGS AllowedCipherSuites;
    const char* CaCertificateFile;
} QUIC_CREDENTIAL_CONFIG;

/* Every member is a byte array or a byte, so there is no padding and one entry takes 16 + 64 + 1 =
   81 bytes. A parameter buffer holding two keys is therefore 162 bytes long. */
typedef struct QUIC_TICKET_KEY_CONFIG {
    uint8_t Id[16];
    uint8_t Material[64];
    /* How many bytes of Material are in use, so it must not exceed 64 although the type could hold
       up to 255. */
    uint8_t MaterialLength;
} QUIC_TICKET_KEY_CONFIG;

/* ------------------------------------------------------------------------ */
/* Listener new-connection info                                             */
/* ------------------------------------------------------------------------ */
struct QUIC_NEW_CONNECTION_INFO {
    uint32_t QuicVersion;
    /* The pointers in this struct refer to memory of the library that is meant for the duration of
       the listener callback. Copy whatever is needed afterwards. */
    const QUIC_ADDR* LocalAddress;
    const QUIC_ADDR* RemoteAddress;
    uint32_t CryptoBufferLength;
    uint16_t ClientAlpnListLength;
    /* Bounds ServerName; read the name by this length rather than counting on a terminating zero.
       A client that sends no server name leaves nothing to read, so check for 0 first. */
    uint16_t ServerNameLength;
    uint8_t NegotiatedAlpnLength;
    const uint8_t* CryptoBuffer;
    const uint8_t* ClientAlpnList;
    const uint8_t* NegotiatedAlpn;
    const char* ServerName;
};

/* ------------------------------------------------------------------------ */
/* Statistics                                                               */
/* ------------------------------------------------------------------------ */
typedef struct QUIC_STATISTICS {
    uint64_t CorrelationId;
    /* The four one-bit fields share a single 32-bit word, so their address cannot be taken and
       each holds just 0 or 1. */
    uint32_t VersionNegotiation : 1;
    uint32_t StatelessRetry : 1;
    uint32_t ResumptionAttempted : 1;
    uint32_t ResumptionSucceeded : 1;
    /* Divide by 1000 for milliseconds: 25000 is 25 ms. */
    uint32_t Rtt;    /* microseconds */
    uint32_t MinRtt; /* microseconds */
    uint32_t MaxRtt; /* microseconds */
    struct {
        uint64_t Start;
        uint64_t InitialFlightEnd;
        uint64_t HandshakeFlightEnd;
    } Timing;
    struct {
        uint32_t ClientFlight1Bytes;
        uint32_t ServerFlight1Bytes;
        uint32_t ClientFlight2Bytes;
    } Handshake;
    struct {
        uint16_t PathMtu;
        uint64_t TotalPackets;
        uint64_t RetransmittablePackets;
        uint64_t SuspectedLostPackets;
        /* Packets first counted as suspected lost that turned out to have arrived. The real loss
           is the difference: 10 suspected and 3 spurious leave 7. */
        uint64_t SpuriousLostPackets;
        uint64_t TotalBytes;
        /* Application data carried in streams, while TotalBytes also covers packet and frame
           overhead; the two are not interchangeable when working out throughput. */
        uint64_t TotalStreamBytes;
        uint32_t CongestionCount;
        uint32_t PersistentCongestionCount;
    } Send;
    struct {
        uint64_t TotalPackets;
        uint64_t ReorderedPackets;
        uint64_t DroppedPackets;
        uint64_t DuplicatePackets;
        uint64_t TotalBytes;
        uint64_t TotalStreamBytes;
        uint64_t DecryptionFailures;
        uint64_t ValidAckFrames;
    } Recv;
    struct {
        uint32_t KeyUpdateCount;
    } Misc;
} QUIC_STATISTICS;

/* Carries the same kinds of figures as QUIC_STATISTICS, but flat and with more fields at the end.
   Callers exchange its size along with the data, so a field may be added at the end but not in
   between. */
typedef struct QUIC_STATISTICS_V2 {
    uint64_t CorrelationId;
    uint32_t VersionNegotiation : 1;
    uint32_t StatelessRetry : 1;
    uint32_t ResumptionAttempted : 1;
    uint32_t ResumptionSucceeded : 1;
    uint32_t GreaseBitNegotiated : 1;
    uint32_t EcnCapable : 1;
    uint32_t EncryptionOffloaded : 1;
    /* Fills the word: 7 named bits and 25 reserved make 32. A new flag has to take its bit from
       here, or Rtt and everything behind it would move. */
    uint32_t RESERVED : 25;
    uint32_t Rtt;
    uint32_t MinRtt;
    uint32_t MaxRtt;
    uint64_t TimingStart;
    uint64_t TimingInitialFlightEnd;
    uint64_t TimingHandshakeFlightEnd;
    uint32_t HandshakeClientFlight1Bytes;
    uint32_t HandshakeServerFlight1Bytes;
    uint32_t HandshakeClientFlight2Bytes;
    /* A 16-bit field ahead of a 64-bit one, so the compiler inserts 2 bytes of padding here. Code
       that copies the struct must use the field names and not added-up sizes. */
    uint16_t SendPathMtu;
    uint64_t SendTotalPackets;
    uint64_t SendRetransmittablePackets;
    uint64_t SendSuspectedLostPackets;
    uint64_t SendSpuriousLostPackets;
    uint64_t SendTotalBytes;
    uint64_t SendTotalStreamBytes;
    uint32_t SendCongestionCount;
    uint32_t SendPersistentCongestionCount;
    uint64_t RecvTotalPackets;
    uint64_t RecvReorderedPackets;
    uint64_t RecvDroppedPackets;
    uint64_t RecvDuplicatePackets;
    uint64_t RecvTotalBytes;
    uint64_t RecvTotalStreamBytes;
    uint64_t RecvDecryptionFailures;
    uint64_t RecvValidAckFrames;
    uint32_t KeyUpdateCount;
    /* From here on the fields lie beyond QUIC_STATISTICS_V2_SIZE_1. Read them only if the size
       returned by GetParam covers them. */
    uint32_t SendCongestionWindow;
    uint32_t DestCidUpdateCount;
    uint32_t SendEcnCongestionCount;
    uint8_t HandshakeHopLimitTTL;
    uint32_t RttVariance; /* microseconds */
} QUIC_STATISTICS_V2;

/* Each size ends with a given field and so marks a prefix of the struct that a caller or library
   may know. On 64-bit Linux the four come to 188, 196, 200 and 208 bytes. Compare the returned
   length with them before reading a field near the end. */
#define QUIC_STATISTICS_V2_SIZE_1 QUIC_STRUCT_SIZE_THRU_FIELD(QUIC_STATISTICS_V2, KeyUpdateCount)
/* Covers two more fields than the first size: SendCongestionWindow and DestCidUpdateCount. */
#define QUIC_STATISTICS_V2_SIZE_2 QUIC_STRUCT_SIZE_THRU_FIELD(QUIC_STATISTICS_V2, DestCidUpdateCount)
#define QUIC_STATISTICS_V2_SIZE_3 QUIC_STRUCT_SIZE_THRU_FIELD(QUIC_STATISTICS_V2, SendEcnCongestionCount)
/* Covers the hop limit as well as RttVariance. The one-byte hop limit is followed by 3 bytes of
   padding, which is why this size is 8 more than the previous one and not 5. */
#define QUIC_STATISTICS_V2_SIZE_4 QUIC_STRUCT_SIZE_THRU_FIELD(QUIC_STATISTICS_V2, RttVariance)

typedef struct QUIC_LISTENER_STATISTICS {
    uint64_t TotalAcceptedConnections;
    uint64_t TotalRejectedConnections;
    uint64_t BindingRecvDroppedPackets;
} QUIC_LISTENER_STATISTICS;

/* ------------------------------------------------------------------------ */
/* Settings: IsSet bit positions are msquic's v2 positions.                  */
/* ------------------------------------------------------------------------ */
typedef struct QUIC_SETTINGS {
    /* Two views of one 64-bit word: IsSetFlags clears or tests everything at once, IsSet names the
       single bits. A value further down counts only if its bit is set here. To ask for a 30-second
       idle timeout, set IdleTimeoutMs to 30000 and IsSet.IdleTimeoutMs to 1, which makes
       IsSetFlags 4. */
    union {
        uint64_t IsSetFlags;
        /* These members are bits, not values: writing 30000 to IsSet.IdleTimeoutMs would keep its
           lowest bit, 0, and leave the setting unset. The numbered positions hold where bit-fields
           fill from the lowest bit, as on x86-64 Linux. */
        struct {
            uint64_t MaxBytesPerKey : 1;                      /* bit 0 */
            uint64_t HandshakeIdleTimeoutMs : 1;              /* bit 1 */
            uint64_t IdleTimeoutMs : 1;                       /* bit 2 */
            uint64_t MtuDiscoverySearchCompleteTimeoutUs : 1; /* bit 3 */
            uint64_t TlsClientMaxSendBuffer : 1;              /* bit 4 */
            uint64_t TlsServerMaxSendBuffer : 1;              /* bit 5 */
            uint64_t StreamRecvWindowDefault : 1;             /* bit 6 */
            uint64_t StreamRecvBufferDefault : 1;             /* bit 7 */
            uint64_t ConnFlowControlWindow : 1;               /* bit 8 */
            uint64_t MaxWorkerQueueDelayUs : 1;               /* bit 9 */
            uint64_t MaxStatelessOperations : 1;              /* bit 10 */
            uint64_t InitialWindowPackets : 1;                /* bit 11 */
            uint64_t SendIdleTimeoutMs : 1;                   /* bit 12 */
            uint64_t InitialRttMs : 1;                        /* bit 13 */
            uint64_t MaxAckDelayMs : 1;                       /* bit 14 */
            uint64_t DisconnectTimeoutMs : 1;                 /* bit 15 */
            uint64_t KeepAliveIntervalMs : 1;                 /* bit 16 */
            uint64_t CongestionControlAlgorithm : 1;          /* bit 17 */
            uint64_t PeerBidiStreamCount : 1;                 /* bit 18 */
            uint64_t PeerUnidiStreamCount : 1;                /* bit 19 */
            uint64_t MaxBindingStatelessOperations : 1;       /* bit 20 */
            uint64_t StatelessOperationExpirationMs : 1;      /* bit 21 */
            uint64_t MinimumMtu : 1;                          /* bit 22 */
            uint64_t MaximumMtu : 1;                          /* bit 23 */
            uint64_t SendBufferingEnabled : 1;                /* bit 24 */
            uint64_t PacingEnabled : 1;                       /* bit 25 */
            uint64_t MigrationEnabled : 1;                    /* bit 26 */
            uint64_t DatagramReceiveEnabled : 1;              /* bit 27 */
            uint64_t ServerResumptionLevel : 1;               /* bit 28 */
            uint64_t MaxOperationsPerDrain : 1;               /* bit 29 */
            uint64_t MtuDiscoveryMissingProbeCount : 1;       /* bit 30 */
            uint64_t DestCidUpdateIdleTimeoutMs : 1;          /* bit 31 */
            uint64_t GreaseQuicBitEnabled : 1;                /* bit 32 */
            uint64_t EcnEnabled : 1;                          /* bit 33 */
            uint64_t HyStartEnabled : 1;                      /* bit 34 */
            uint64_t StreamRecvWindowBidiLocalDefault : 1;    /* bit 35 */
            uint64_t StreamRecvWindowBidiRemoteDefault : 1;   /* bit 36 */
            uint64_t StreamRecvWindowUnidiDefault : 1;        /* bit 37 */
            /* Bits 0 to 37 are taken, 38 in all, and 38 + 26 = 64. A new setting takes the next
               bit and shortens this field by one, which keeps the word at 64 bits. */
            uint64_t RESERVED : 26;
        } IsSet;
    };

    /* The values start here. Their order does not follow the bit numbers throughout: EcnEnabled
       has bit 33 but sits before MaxOperationsPerDrain with bit 29. Do not derive one position
       from the other. */
    uint64_t MaxBytesPerKey;
    uint64_t HandshakeIdleTimeoutMs;
    /* 0 is a meaningful value here, as it switches the idle timeout off. That is why the IsSet
       bit, and not a zero value, tells a setting that was not given. */
    uint64_t IdleTimeoutMs;
    uint64_t MtuDiscoverySearchCompleteTimeoutUs;
    uint32_t TlsClientMaxSendBuffer;
    uint32_t TlsServerMaxSendBuffer;
    uint32_t StreamRecvWindowDefault;
    uint32_t StreamRecvBufferDefault;
    uint32_t ConnFlowControlWindow;
    uint32_t MaxWorkerQueueDelayUs;
    uint32_t MaxStatelessOperations;
    uint32_t InitialWindowPackets;
    uint32_t SendIdleTimeoutMs;
    uint32_t InitialRttMs;
    uint32_t MaxAckDelayMs;
    uint32_t DisconnectTimeoutMs;
    uint32_t KeepAliveIntervalMs;
    /* Held in 16 bits although the enum type is wider, so C++ code that reads it back needs a cast
       to the enum. */
    uint16_t CongestionControlAlgorithm; /* QUIC_CONGESTION_CONTROL_ALGORITHM */
    /* Limits the streams the peer may open towards this side, not the ones opened here; those
       depend on the limits the peer announces. The same goes for PeerUnidiStreamCount. */
    uint16_t PeerBidiStreamCount;
    uint16_t PeerUnidiStreamCount;
    uint16_t MaxBindingStatelessOperations;
    uint16_t StatelessOperationExpirationMs;
    uint16_t MinimumMtu;
    uint16_t MaximumMtu;
    /* The fields from here to EcnEnabled share one byte: six single bits and the two-bit
       resumption level make 8. A one-bit field keeps just the lowest bit, so storing 2 gives 0;
       store TRUE or FALSE. */
    uint8_t SendBufferingEnabled : 1;
    uint8_t PacingEnabled : 1;
    uint8_t MigrationEnabled : 1;
    uint8_t DatagramReceiveEnabled : 1;
    uint8_t ServerResumptionLevel : 2; /* QUIC_SERVER_RESUMPTION_LEVEL */
    uint8_t GreaseQuicBitEnabled : 1;
    uint8_t EcnEnabled : 1;
    uint8_t MaxOperationsPerDrain;
    uint8_t MtuDiscoveryMissingProbeCount;
    uint32_t DestCidUpdateIdleTimeoutMs;
    /* Again a whole word over named bits. HyStartEnabled is bit 0 of this Flags word, while its
       mark in IsSetFlags is bit 34. Zero Flags first, so the 63 reserved bits do not carry
       leftovers. */
    union {
        uint64_t Flags;
        struct {
            uint64_t HyStartEnabled : 1;
            uint64_t ReservedFlags : 63;
        };
    };
    /* This and the two windows below refine StreamRecvWindowDefault by kind of stream:
       bidirectional opened here, bidirectional opened by the peer, and unidirectional. Each has an
       IsSet bit of its own. */
    uint32_t StreamRecvWindowBidiLocalDefault;
    uint32_t StreamRecvWindowBidiRemoteDefault;
    uint32_t StreamRecvWindowUnidiDefault;
} QUIC_SETTINGS;

/* ------------------------------------------------------------------------ */
/* Parameters                                                               */
/* ------------------------------------------------------------------------ */
#define QUIC_PARAM_PREFIX_GLOBAL 0x01000000
/* The top byte names the kind of object a parameter belongs to and the rest numbers it within that
   kind: 0x05000004 >> 24 is 5, a connection. The handle given to SetParam or GetParam has to be of
   that kind. */
#define QUIC_PARAM_PREFIX_REGISTRATION 0x02000000
#define QUIC_PARAM_PREFIX_CONFIGURATION 0x03000000
#define QUIC_PARAM_PREFIX_LISTENER 0x04000000
#define QUIC_PARAM_PREFIX_CONNECTION 0x05000000
#define QUIC_PARAM_PREFIX_TLS 0x06000000
#define QUIC_PARAM_PREFIX_TLS_SCHANNEL 0x07000000
#define QUIC_PARAM_PREFIX_STREAM 0x08000000

/* Global parameters concern the library as a whole, so they are used with a null handle instead of
   an object. */
#define QUIC_PARAM_GLOBAL_RETRY_MEMORY_PERCENT 0x01000000
#define QUIC_PARAM_GLOBAL_SUPPORTED_VERSIONS 0x01000001
#define QUIC_PARAM_GLOBAL_LOAD_BALACING_MODE 0x01000002
#define QUIC_PARAM_GLOBAL_PERF_COUNTERS 0x01000003
#define QUIC_PARAM_GLOBAL_LIBRARY_VERSION 0x01000004
#define QUIC_PARAM_GLOBAL_SETTINGS 0x01000005
#define QUIC_PARAM_GLOBAL_GLOBAL_SETTINGS 0x01000006
#define QUIC_PARAM_GLOBAL_VERSION_SETTINGS 0x01000007
#define QUIC_PARAM_GLOBAL_LIBRARY_GIT_HASH 0x01000008
/* The value 0x01000009 has no name in this list. Keep the gap, since parameter numbers are part of
   the interface. */
#define QUIC_PARAM_GLOBAL_TLS_PROVIDER 0x0100000A

/* Exchanges a QUIC_SETTINGS struct, so the IsSet rules apply: a value without its bit is not taken
   over. */
#define QUIC_PARAM_CONFIGURATION_SETTINGS 0x03000000
#define QUIC_PARAM_CONFIGURATION_TICKET_KEYS 0x03000001
#define QUIC_PARAM_CONFIGURATION_VERSION_SETTINGS 0x03000002
/* This transport's own (msquic has no such parameter), BOOLEAN, default
   FALSE: connections opened with the configuration keep their data in flight
   near the path's bandwidth-delay product, so a bottleneck's queue stays
   short; streams with a priority above the default (0x7FFF) are never held.
   Another msquic answers INVALID_PARAMETER. */
#define QUIC_PARAM_CONFIGURATION_SHORT_QUEUE 0x03800000

/* After starting a listener on port 0, reading this gives the port the system picked. */
#define QUIC_PARAM_LISTENER_LOCAL_ADDRESS 0x04000000
#define QUIC_PARAM_LISTENER_STATS 0x04000001
#define QUIC_PARAM_LISTENER_CIBIR_ID 0x04000002

#define QUIC_PARAM_CONN_QUIC_VERSION 0x05000000
/* Exchanges a QUIC_ADDR. Setting it on a running client connection asks for a move to another
   local address. */
#define QUIC_PARAM_CONN_LOCAL_ADDRESS 0x05000001
#define QUIC_PARAM_CONN_REMOTE_ADDRESS 0x05000002
#define QUIC_PARAM_CONN_IDEAL_PROCESSOR 0x05000003
#define QUIC_PARAM_CONN_SETTINGS 0x05000004
/* Fills the nested QUIC_STATISTICS; STATISTICS_V2 below fills the flat struct. Parameter and
   struct must be paired correctly, because the buffer is a void pointer and the compiler cannot
   check it. */
#define QUIC_PARAM_CONN_STATISTICS 0x05000005
#define QUIC_PARAM_CONN_STATISTICS_PLAT 0x05000006
#define QUIC_PARAM_CONN_SHARE_UDP_BINDING 0x05000007
#define QUIC_PARAM_CONN_LOCAL_BIDI_STREAM_COUNT 0x05000008
#define QUIC_PARAM_CONN_LOCAL_UNIDI_STREAM_COUNT 0x05000009
#define QUIC_PARAM_CONN_MAX_STREAM_IDS 0x0500000A
#define QUIC_PARAM_CONN_CLOSE_REASON_PHRASE 0x0500000B
#define QUIC_PARAM_CONN_STREAM_SCHEDULING_SCHEME 0x0500000C
#define QUIC_PARAM_CONN_DATAGRAM_RECEIVE_ENABLED 0x0500000D
/* Tells whether the peer accepts datagrams from this side; the RECEIVE parameter before it governs
   the opposite direction. */
#define QUIC_PARAM_CONN_DATAGRAM_SEND_ENABLED 0x0500000E
#define QUIC_PARAM_CONN_DISABLE_1RTT_ENCRYPTION 0x0500000F
#define QUIC_PARAM_CONN_RESUMPTION_TICKET 0x05000010
#define QUIC_PARAM_CONN_PEER_CERTIFICATE_VALID 0x05000011
#define QUIC_PARAM_CONN_LOCAL_INTERFACE 0x05000012
/* Gives access to the connection's keys, enough to decrypt a capture of its traffic. Keep the
   output out of ordinary logs. */
#define QUIC_PARAM_CONN_TLS_SECRETS 0x05000013
#define QUIC_PARAM_CONN_VERSION_SETTINGS 0x05000014
#define QUIC_PARAM_CONN_CIBIR_ID 0x05000015
#define QUIC_PARAM_CONN_STATISTICS_V2 0x05000016
#define QUIC_PARAM_CONN_STATISTICS_V2_PLAT 0x05000017

#define QUIC_PARAM_TLS_HANDSHAKE_INFO 0x06000000
#define QUIC_PARAM_TLS_NEGOTIATED_ALPN 0x06000001

#define QUIC_PARAM_STREAM_ID 0x08000000
#define QUIC_PARAM_STREAM_0RTT_LENGTH 0x08000001
#define QUIC_PARAM_STREAM_IDEAL_SEND_BUFFER_SIZE 0x08000002
/* A 16-bit value, higher meaning sooner. The default 0x7FFF lies in the middle, which leaves room
   to rank a stream above or below the rest. */
#define QUIC_PARAM_STREAM_PRIORITY 0x08000003
#define QUIC_PARAM_STREAM_STATISTICS 0x08000004
/* This transport's own (msquic has none): an expiring send, withdrawn whole
   if it has not begun to leave within its age, set through
   QUIC_PARAM_STREAM_NALO_EXPIRING_SEND in nalo/quicSendExtensions.h. */

/* ------------------------------------------------------------------------ */
/* Listener events                                                          */
/* ------------------------------------------------------------------------ */
typedef enum QUIC_LISTENER_EVENT_TYPE {
    QUIC_LISTENER_EVENT_NEW_CONNECTION = 0,
    QUIC_LISTENER_EVENT_STOP_COMPLETE = 1,
    QUIC_LISTENER_EVENT_DOS_MODE_CHANGED = 2
} QUIC_LISTENER_EVENT_TYPE;

typedef struct QUIC_LISTENER_EVENT {
    /* Read this first: it says which union member below was filled in. Reading another member
       would reinterpret unrelated bytes. */
    QUIC_LISTENER_EVENT_TYPE Type;
    union {
        struct {
            const QUIC_NEW_CONNECTION_INFO* Info;
            /* A new connection that has no callback yet. When accepting it, set its handler with
               SetCallbackHandler before returning success, and give it a configuration so that the
               handshake can go on. */
            HQUIC Connection;
        } NEW_CONNECTION;
        struct {
            /* One bit of an unsigned char, with RESERVED filling the other seven, so the flag
               occupies exactly one byte. */
            BOOLEAN AppCloseInProgress : 1;
            BOOLEAN RESERVED : 7;
        } STOP_COMPLETE;
        struct {
            BOOLEAN DosModeEnabled : 1;
            BOOLEAN RESERVED : 7;
        } DOS_MODE_CHANGED;
    };
} QUIC_LISTENER_EVENT;

typedef QUIC_STATUS(QUIC_API QUIC_LISTENER_CALLBACK)(HQUIC Listener, void* Context,
                                                      QUIC_LISTENER_EVENT* Event);
typedef QUIC_LISTENER_CALLBACK* QUIC_LISTENER_CALLBACK_HANDLER;

/* ------------------------------------------------------------------------ */
/* Connection events                                                        */
/* ------------------------------------------------------------------------ */
typedef enum QUIC_CONNECTION_EVENT_TYPE {
    QUIC_CONNECTION_EVENT_CONNECTED = 0,
    QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT = 1,
    QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER = 2,
    /* The last event of a connection. Resources its callback uses must stay alive until this has
       arrived. */
    QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE = 3,
    QUIC_CONNECTION_EVENT_LOCAL_ADDRESS_CHANGED = 4,
    QUIC_CONNECTION_EVENT_PEER_ADDRESS_CHANGED = 5,
    QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED = 6,
    QUIC_CONNECTION_EVENT_STREAMS_AVAILABLE = 7,
    QUIC_CONNECTION_EVENT_PEER_NEEDS_STREAMS = 8,
    QUIC_CONNECTION_EVENT_IDEAL_PROCESSOR_CHANGED = 9,
    QUIC_CONNECTION_EVENT_DATAGRAM_STATE_CHANGED = 10,
    QUIC_CONNECTION_EVENT_DATAGRAM_RECEIVED = 11,
    QUIC_CONNECTION_EVENT_DATAGRAM_SEND_STATE_CHANGED = 12,
    QUIC_CONNECTION_EVENT_RESUMED = 13,
    QUIC_CONNECTION_EVENT_RESUMPTION_TICKET_RECEIVED = 14,
    QUIC_CONNECTION_EVENT_PEER_CERTIFICATE_RECEIVED = 15
} QUIC_CONNECTION_EVENT_TYPE;

typedef struct QUIC_CONNECTION_EVENT {
    QUIC_CONNECTION_EVENT_TYPE Type;
    /* Type selects the member. Pointers inside the events refer to data meant for the duration of
       the callback, so copy addresses, datagrams or tickets that are needed later. */
    union {
        struct {
            BOOLEAN SessionResumed;
            uint8_t NegotiatedAlpnLength;
            const uint8_t* NegotiatedAlpn;
        } CONNECTED;
        struct {
            /* The reason as a local status, such as CONNECTION_IDLE or a TLS alert code, while
               ErrorCode is the QUIC error number. The peer's event below has just an ErrorCode,
               chosen by the peer's application. */
            QUIC_STATUS Status;
            QUIC_UINT62 ErrorCode;
        } SHUTDOWN_INITIATED_BY_TRANSPORT;
        struct {
            QUIC_UINT62 ErrorCode;
        } SHUTDOWN_INITIATED_BY_PEER;
        struct {
            /* False means the connection ended before it was ever usable, which tells a failed
               connect from a lost connection. */
            BOOLEAN HandshakeCompleted : 1;
            BOOLEAN PeerAcknowledgedShutdown : 1;
            BOOLEAN AppCloseInProgress : 1;
        } SHUTDOWN_COMPLETE;
        struct {
            const QUIC_ADDR* Address;
        } LOCAL_ADDRESS_CHANGED;
        struct {
            const QUIC_ADDR* Address;
        } PEER_ADDRESS_CHANGED;
        struct {
            /* The stream arrives without a callback. Set one with SetCallbackHandler before
               returning from this event, or close the stream; otherwise nobody receives its data. */
            HQUIC Stream;
            QUIC_STREAM_OPEN_FLAGS Flags;
        } PEER_STREAM_STARTED;
        struct {
            uint16_t BidirectionalCount;
            uint16_t UnidirectionalCount;
        } STREAMS_AVAILABLE;
        struct {
            BOOLEAN Bidirectional;
        } PEER_NEEDS_STREAMS;
        struct {
            uint16_t IdealProcessor;
            uint16_t PartitionIndex;
        } IDEAL_PROCESSOR_CHANGED;
        struct {
            /* Can change during a connection, so the latest event counts. A datagram longer than
               MaxSendLength cannot be sent; datagrams are not split. */
            BOOLEAN SendEnabled;
            uint16_t MaxSendLength;
        } DATAGRAM_STATE_CHANGED;
        struct {
            const QUIC_BUFFER* Buffer;
            QUIC_RECEIVE_FLAGS Flags;
        } DATAGRAM_RECEIVED;
        struct {
            /* The pointer given to DatagramSend, which links this state change to its send.
               Release what it points to only once the state is final, as several events can carry
               it. */
            void* ClientContext;
            QUIC_DATAGRAM_SEND_STATE State;
        } DATAGRAM_SEND_STATE_CHANGED;
        struct {
            uint16_t ResumptionStateLength;
            const uint8_t* ResumptionState;
        } RESUMED;
        struct {
            /* A client can store these bytes and set them on a later connection through
               QUIC_PARAM_CONN_RESUMPTION_TICKET to resume the session. */
            uint32_t ResumptionTicketLength;
            const uint8_t* ResumptionTicket;
        } RESUMPTION_TICKET_RECEIVED;
        struct {
            QUIC_CERTIFICATE* Certificate;
            /* Filled in when validation was deferred by the credential flags. The callback can
               refuse the certificate by returning an error, or return PENDING and decide later
               through ConnectionCertificateValidationComplete. */
            uint32_t DeferredErrorFlags;
            QUIC_STATUS DeferredStatus;
            QUIC_CERTIFICATE_CHAIN* Chain;
        } PEER_CERTIFICATE_RECEIVED;
    };
} QUIC_CONNECTION_EVENT;

typedef QUIC_STATUS(QUIC_API QUIC_CONNECTION_CALLBACK)(HQUIC Connection, void* Context,
                                                        QUIC_CONNECTION_EVENT* Event);
typedef QUIC_CONNECTION_CALLBACK* QUIC_CONNECTION_CALLBACK_HANDLER;

/* ------------------------------------------------------------------------ */
/* Stream events                                                            */
/* ------------------------------------------------------------------------ */
typedef enum QUIC_STREAM_EVENT_TYPE {
    QUIC_STREAM_EVENT_START_COMPLETE = 0,
    QUIC_STREAM_EVENT_RECEIVE = 1,
    QUIC_STREAM_EVENT_SEND_COMPLETE = 2,
    /* The peer finished sending in an orderly way; PEER_SEND_ABORTED below means it gave up and
       data may be missing. This event and PEER_ACCEPTED have no member in the union, since Type
       says everything. */
    QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN = 3,
    QUIC_STREAM_EVENT_PEER_SEND_ABORTED = 4,
    QUIC_STREAM_EVENT_PEER_RECEIVE_ABORTED = 5,
    QUIC_STREAM_EVENT_SEND_SHUTDOWN_COMPLETE = 6,
    /* The last event of a stream. After it no callback refers to the stream's context, so the
       context can be released and the handle closed. */
    QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE = 7,
    QUIC_STREAM_EVENT_IDEAL_SEND_BUFFER_SIZE = 8,
    QUIC_STREAM_EVENT_PEER_ACCEPTED = 9,
    QUIC_STREAM_EVENT_CANCEL_ON_LOSS = 10
} QUIC_STREAM_EVENT_TYPE;

typedef struct QUIC_STREAM_EVENT {
    QUIC_STREAM_EVENT_TYPE Type;
    union {
        struct {
            QUIC_STATUS Status;
            QUIC_UINT62 ID;
            BOOLEAN PeerAccepted : 1;
            BOOLEAN RESERVED : 7;
        } START_COMPLETE;
        struct {
            /* Position of the first byte within the whole stream. With an offset of 1000 and a
               total length of 500, the next data starts at 1500 if all of it is consumed. */
            uint64_t AbsoluteOffset;
            /* The sum over all BufferCount buffers, not the length of the first. It can be 0 when
               the event just brings the FIN flag. Returning success accepts the data; returning
               PENDING keeps it until StreamReceiveComplete. */
            uint64_t TotalBufferLength;
            const QUIC_BUFFER* Buffers;
            uint32_t BufferCount;
            QUIC_RECEIVE_FLAGS Flags;
        } RECEIVE;
        struct {
            /* TRUE when the data was not delivered in full, for example after an abort. The
               buffers come back to the application in either case, so release them regardless of
               this value. */
            BOOLEAN Canceled;
            void* ClientContext;
        } SEND_COMPLETE;
        struct {
            QUIC_UINT62 ErrorCode;
        } PEER_SEND_ABORTED;
        struct {
            QUIC_UINT62 ErrorCode;
        } PEER_RECEIVE_ABORTED;
        struct {
            BOOLEAN Graceful;
        } SEND_SHUTDOWN_COMPLETE;
        struct {
            /* A full BOOLEAN, unlike the bits after it: the three flags and the 5 reserved bits
               make up the next byte. Turning it into a bit-field would shift the layout. */
            BOOLEAN ConnectionShutdown;
            BOOLEAN AppCloseInProgress : 1;
            BOOLEAN ConnectionShutdownByApp : 1;
            BOOLEAN ConnectionClosedRemotely : 1;
            BOOLEAN RESERVED : 5;
            QUIC_UINT62 ConnectionErrorCode;
            QUIC_STATUS ConnectionCloseStatus;
        } SHUTDOWN_COMPLETE;
        struct {
            /* A hint of how many bytes to keep queued so that the link stays busy; more than that
               mainly adds delay and memory. */
            uint64_t ByteCount;
        } IDEAL_SEND_BUFFER_SIZE;
        struct {
            QUIC_UINT62 ErrorCode;
        } CANCEL_ON_LOSS;
    };
} QUIC_STREAM_EVENT;

typedef QUIC_STATUS(QUIC_API QUIC_STREAM_CALLBACK)(HQUIC Stream, void* Context,
                                                    QUIC_STREAM_EVENT* Event);
typedef QUIC_STREAM_CALLBACK* QUIC_STREAM_CALLBACK_HANDLER;

/* ------------------------------------------------------------------------ */
/* The API table                                                            */
/* ------------------------------------------------------------------------ */
typedef void(QUIC_API* QUIC_SET_CONTEXT_FN)(HQUIC Handle, void* Context);
typedef void*(QUIC_API* QUIC_GET_CONTEXT_FN)(HQUIC Handle);
/* Handler is a void pointer because listeners, connections and streams have different callback
   types. The compiler cannot check the match, so a stream handler set on a connection would be
   called with the wrong event struct. */
typedef void(QUIC_API* QUIC_SET_CALLBACK_HANDLER_FN)(HQUIC Handle, void* Handler, void* Context);
typedef QUIC_STATUS(QUIC_API* QUIC_SET_PARAM_FN)(HQUIC Handle, uint32_t Param,
                                                 uint32_t BufferLength, const void* Buffer);
/* BufferLength is a pointer here, unlike in SetParam, because it works both ways: the caller
   passes the room available and gets the size back. Reset it before each reuse. */
typedef QUIC_STATUS(QUIC_API* QUIC_GET_PARAM_FN)(HQUIC Handle, uint32_t Param,
                                                 uint32_t* BufferLength, void* Buffer);
typedef QUIC_STATUS(QUIC_API* QUIC_REGISTRATION_OPEN_FN)(const QUIC_REGISTRATION_CONFIG* Config,
                                                         HQUIC* Registration);
typedef void(QUIC_API* QUIC_REGISTRATION_CLOSE_FN)(HQUIC Registration);
typedef void(QUIC_API* QUIC_REGISTRATION_SHUTDOWN_FN)(HQUIC Registration,
                                                      QUIC_CONNECTION_SHUTDOWN_FLAGS Flags,
                                                      QUIC_UINT62 ErrorCode);
/* SettingsSize is the caller's sizeof(QUIC_SETTINGS), which lets the library tell how much of the
   struct the caller knows. The ALPN buffers hold the bare names, with the length in QUIC_BUFFER
   and no prefix or terminating zero. */
typedef QUIC_STATUS(QUIC_API* QUIC_CONFIGURATION_OPEN_FN)(HQUIC Registration,
                                                          const QUIC_BUFFER* AlpnBuffers,
                                                          uint32_t AlpnBufferCount,
                                                          const QUIC_SETTINGS* Settings,
                                                          uint32_t SettingsSize, void* Context,
                                                          HQUIC* Configuration);
typedef void(QUIC_API* QUIC_CONFIGURATION_CLOSE_FN)(HQUIC Configuration);
/* Completes the configuration: open it first, then load the credential, then use it for
   connections. */
typedef QUIC_STATUS(QUIC_API* QUIC_CONFIGURATION_LOAD_CREDENTIAL_FN)(
    HQUIC Configuration, const QUIC_CREDENTIAL_CONFIG* CredConfig);
typedef QUIC_STATUS(QUIC_API* QUIC_LISTENER_OPEN_FN)(HQUIC Registration,
                                                     QUIC_LISTENER_CALLBACK_HANDLER Handler,
                                                     void* Context, HQUIC* Listener);
typedef void(QUIC_API* QUIC_LISTENER_CLOSE_FN)(HQUIC Listener);
typedef QUIC_STATUS(QUIC_API* QUIC_LISTENER_START_FN)(HQUIC Listener,
                                                      const QUIC_BUFFER* AlpnBuffers,
                                                      uint32_t AlpnBufferCount,
                                                      const QUIC_ADDR* LocalAddress);
typedef void(QUIC_API* QUIC_LISTENER_STOP_FN)(HQUIC Listener);
/* Creates the connection object without sending anything. Parameters that must hold from the first
   packet are set between this and ConnectionStart. */
typedef QUIC_STATUS(QUIC_API* QUIC_CONNECTION_OPEN_FN)(HQUIC Registration,
                                                       QUIC_CONNECTION_CALLBACK_HANDLER Handler,
                                                       void* Context, HQUIC* Connection);
typedef QUIC_STATUS(QUIC_API* QUIC_CONNECTION_OPEN_IN_PARTITION_FN)(
    HQUIC Registration, uint16_t PartitionIndex, QUIC_CONNECTION_CALLBACK_HANDLER Handler,
    void* Context, HQUIC* Connection);
typedef void(QUIC_API* QUIC_CONNECTION_CLOSE_FN)(HQUIC Connection);
typedef void(QUIC_API* QUIC_CONNECTION_SHUTDOWN_FN)(HQUIC Connection,
                                                    QUIC_CONNECTION_SHUTDOWN_FLAGS Flags,
                                                    QUIC_UINT62 ErrorCode);
/* ServerPort is in host byte order. ServerName is the host to reach and the name the certificate
   is checked against; the family UNSPEC leaves the choice between IPv4 and IPv6 open. */
typedef QUIC_STATUS(QUIC_API* QUIC_CONNECTION_START_FN)(HQUIC Connection, HQUIC Configuration,
                                                        QUIC_ADDRESS_FAMILY Family,
                                                        const char* ServerName,
                                                        uint16_t ServerPort);
/* For the accepting side, which gets its connections from the listener and so does not call
   ConnectionStart. */
typedef QUIC_STATUS(QUIC_API* QUIC_CONNECTION_SET_CONFIGURATION_FN)(HQUIC Connection,
                                                                    HQUIC Configuration);
typedef QUIC_STATUS(QUIC_API* QUIC_CONNECTION_SEND_RESUMPTION_FN)(
    HQUIC Connection, QUIC_SEND_RESUMPTION_FLAGS Flags, uint16_t DataLength,
    const uint8_t* ResumptionData);
typedef QUIC_STATUS(QUIC_API* QUIC_CONNECTION_COMP_RESUMPTION_FN)(HQUIC Connection,
                                                                  BOOLEAN Result);
/* Finishes a certificate decision left open by returning PENDING from PEER_CERTIFICATE_RECEIVED.
   The alert matters when Result is FALSE, as it tells the peer why it was refused. */
typedef QUIC_STATUS(QUIC_API* QUIC_CONNECTION_COMP_CERT_FN)(HQUIC Connection, BOOLEAN Result,
                                                            QUIC_TLS_ALERT_CODES TlsAlert);
typedef QUIC_STATUS(QUIC_API* QUIC_STREAM_OPEN_FN)(HQUIC Connection, QUIC_STREAM_OPEN_FLAGS Flags,
                                                   QUIC_STREAM_CALLBACK_HANDLER Handler,
                                                   void* Context, HQUIC* Stream);
typedef void(QUIC_API* QUIC_STREAM_CLOSE_FN)(HQUIC Stream);
typedef QUIC_STATUS(QUIC_API* QUIC_STREAM_START_FN)(HQUIC Stream, QUIC_STREAM_START_FLAGS Flags);
typedef QUIC_STATUS(QUIC_API* QUIC_STREAM_SHUTDOWN_FN)(HQUIC Stream,
                                                       QUIC_STREAM_SHUTDOWN_FLAGS Flags,
                                                       QUIC_UINT62 ErrorCode);
/* Returns before the data is sent. After a successful call the buffers belong to the library until
   SEND_COMPLETE returns ClientSendContext; after a failed one there is no such event, and the
   caller releases them itself. */
typedef QUIC_STATUS(QUIC_API* QUIC_STREAM_SEND_FN)(HQUIC Stream, const QUIC_BUFFER* Buffers,
                                                   uint32_t BufferCount, QUIC_SEND_FLAGS Flags,
                                                   void* ClientSendContext);
/* Completes a receive answered with PENDING, stating how many of the indicated bytes were
   consumed. */
typedef void(QUIC_API* QUIC_STREAM_RECEIVE_COMPLETE_FN)(HQUIC Stream, uint64_t BufferLength);
typedef QUIC_STATUS(QUIC_API* QUIC_STREAM_RECEIVE_SET_ENABLED_FN)(HQUIC Stream, BOOLEAN IsEnabled);
/* Takes the connection, not a stream. Delivery is not guaranteed; its progress comes as
   DATAGRAM_SEND_STATE_CHANGED events and not as SEND_COMPLETE. */
typedef QUIC_STATUS(QUIC_API* QUIC_DATAGRAM_SEND_FN)(HQUIC Connection, const QUIC_BUFFER* Buffers,
                                                     uint32_t BufferCount, QUIC_SEND_FLAGS Flags,
                                                     void* ClientSendContext);

typedef struct QUIC_API_TABLE {
    /* Callers compiled against this header find each function by its position, so the order is
       part of the binary interface. With 8-byte pointers, entry n lies at offset (n - 1) * 8:
       DatagramSend, number 29, is at 224. */
    QUIC_SET_CONTEXT_FN SetContext;                                          /* 1 */
    QUIC_GET_CONTEXT_FN GetContext;                                          /* 2 */
    QUIC_SET_CALLBACK_HANDLER_FN SetCallbackHandler;                         /* 3 */
    QUIC_SET_PARAM_FN SetParam;                                              /* 4 */
    QUIC_GET_PARAM_FN GetParam;                                              /* 5 */
    QUIC_REGISTRATION_OPEN_FN RegistrationOpen;                              /* 6 */
    QUIC_REGISTRATION_CLOSE_FN RegistrationClose;                            /* 7 */
    QUIC_REGISTRATION_SHUTDOWN_FN RegistrationShutdown;                      /* 8 */
    QUIC_CONFIGURATION_OPEN_FN ConfigurationOpen;                            /* 9 */
    QUIC_CONFIGURATION_CLOSE_FN ConfigurationClose;                          /* 10 */
    QUIC_CONFIGURATION_LOAD_CREDENTIAL_FN ConfigurationLoadCredential;       /* 11 */
    QUIC_LISTENER_OPEN_FN ListenerOpen;                                      /* 12 */
    QUIC_LISTENER_CLOSE_FN ListenerClose;                                    /* 13 */
    QUIC_LISTENER_START_FN ListenerStart;                                    /* 14 */
    QUIC_LISTENER_STOP_FN ListenerStop;                                      /* 15 */
    QUIC_CONNECTION_OPEN_FN ConnectionOpen;                                  /* 16 */
    QUIC_CONNECTION_CLOSE_FN ConnectionClose;                                /* 17 */
    QUIC_CONNECTION_SHUTDOWN_FN ConnectionShutdown;                          /* 18 */
    QUIC_CONNECTION_START_FN ConnectionStart;                                /* 19 */
    QUIC_CONNECTION_SET_CONFIGURATION_FN ConnectionSetConfiguration;         /* 20 */
    QUIC_CONNECTION_SEND_RESUMPTION_FN ConnectionSendResumptionTicket;       /* 21 */
    QUIC_STREAM_OPEN_FN StreamOpen;                                          /* 22 */
    QUIC_STREAM_CLOSE_FN StreamClose;                                        /* 23 */
    QUIC_STREAM_START_FN StreamStart;                                        /* 24 */
    QUIC_STREAM_SHUTDOWN_FN StreamShutdown;                                  /* 25 */
    QUIC_STREAM_SEND_FN StreamSend;                                          /* 26 */
    QUIC_STREAM_RECEIVE_COMPLETE_FN StreamReceiveComplete;                   /* 27 */
    QUIC_STREAM_RECEIVE_SET_ENABLED_FN StreamReceiveSetEnabled;              /* 28 */
    QUIC_DATAGRAM_SEND_FN DatagramSend;                                      /* 29 */
    QUIC_CONNECTION_COMP_RESUMPTION_FN ConnectionResumptionTicketValidationComplete; /* 30 */
    QUIC_CONNECTION_COMP_CERT_FN ConnectionCertificateValidationComplete;    /* 31 */
    /* The end of the table at 32 entries, 256 bytes with 8-byte pointers. A new function goes
       after this one; putting it anywhere else would make existing programs call the wrong
       function. */
    QUIC_CONNECTION_OPEN_IN_PARTITION_FN ConnectionOpenInPartition;          /* 32 */
} QUIC_API_TABLE;

/* Opens the library at the given API version (only 2 is offered) and hands
 * out the function table. Every successful open needs one MsQuicClose. */
QUIC_STATUS QUIC_API MsQuicOpenVersion(uint32_t Version, const void** QuicApi);

/* Drops one reference taken by MsQuicOpenVersion; the last one tears the
 * library down. Call only after every registration is closed. */
void QUIC_API MsQuicClose(const void* QuicApi);

/* The cast lets callers pass the address of a typed pointer: with const QUIC_API_TABLE* api, write
   MsQuicOpen2(&api). It also silences the compiler for any other pointer, so check the argument's
   type yourself, and the returned status before using the table. */
#define MsQuicOpen2(QuicApi) MsQuicOpenVersion(QUIC_API_VERSION_2, (const void**)(QuicApi))

#ifdef __cplusplus
}
#endif

#endif /* NALO_MSQUIC_H */
