/* comrtt: the round-trip time of one management request over a COM port, measured with the
 * plain Win32 serial calls (CreateFile, SetCommState, SetCommTimeouts, WriteFile, ReadFile) and
 * none of the service's code, so that the serial line's own cost on a system (Wine's serial
 * emulation, say) can be told apart from the service's transport.
 *
 * Each round sends the version request (group 1, id 0, an empty CBOR map) as one framed base64
 * line, reads until the matching response frame is complete and its CRC checks, and records the
 * time from the start of the write to the end of the answer. Frames that are no answer to the
 * request (the device's log stream) are read and dropped. Waits are bounded: a round that has
 * no answer after --deadline milliseconds fails the run.
 *
 * The port settings are chosen on the command line, so that one setting at a time can be
 * compared with the service's (see --help).
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

/* Markers of a frame's first line and of its continuation lines. */
static const unsigned char kFirstMarker[2] = {0x09, 0x06};
static const unsigned char kNextMarker[2] = {0x14, 0x04};

enum { kMaxFrame = 4096, kMaxPending = 16384, kMaxRounds = 100000 };

typedef struct {
    const char* name;
    DWORD interval, multiplier, constant;
    BOOL waitEvent; /* reads return at once; WaitCommEvent(EV_RXCHAR) waits for data */
    const char* what;
} TimeoutMode;

static const TimeoutMode kModes[] = {
    {"service", MAXDWORD, MAXDWORD, MAXDWORD - 1, FALSE,
     "the service's: a read returns what is there, or waits for the first byte"},
    {"first-byte", MAXDWORD, MAXDWORD, 1000, FALSE, "the same with a finite constant (1000 ms)"},
    {"interval", 2, 0, 1000, FALSE,
     "a read ends 2 ms after the last byte, when the buffer is full or after 1000 ms"},
    {"immediate", MAXDWORD, 0, 0, TRUE,
     "a read returns at once; WaitCommEvent(EV_RXCHAR) waits for the next byte"},
    {"total", 0, 0, 50, FALSE, "a read ends when the buffer is full or after 50 ms"},
};

typedef struct {
    const char* port;
    int rounds;
    const TimeoutMode* mode;
    BOOL overlapped;
    BOOL splitWrites; /* marker, text and line end as three writes, as the service writes */
    DWORD readSize;
    DWORD deadlineMs;
} Options;

typedef struct {
    HANDLE h;
    HANDLE ev; /* completion event of overlapped calls */
    const Options* opt;
} Port;

static double g_tickMs;

static double nowMs(void) {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return (double)t.QuadPart * g_tickMs;
}

static uint16_t crc16Xmodem(const unsigned char* p, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned v = crc ^ (unsigned)p[i] << 8;
        for (int b = 0; b < 8; ++b) v = (v & 0x8000u) ? (v << 1) ^ 0x1021u : v << 1;
        crc = (uint16_t)v;
    }
    return crc;
}

static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static size_t base64Encode(const unsigned char* in, size_t n, char* out) {
    size_t o = 0;
    for (size_t i = 0; i < n; i += 3) {
        uint32_t v = (uint32_t)in[i] << 16;
        if (i + 1 < n) v |= (uint32_t)in[i + 1] << 8;
        if (i + 2 < n) v |= in[i + 2];
        out[o++] = kB64[(v >> 18) & 63];
        out[o++] = kB64[(v >> 12) & 63];
        out[o++] = i + 1 < n ? kB64[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < n ? kB64[v & 63] : '=';
    }
    return o;
}

static int b64Value(unsigned char c) {
    const char* p = c ? strchr(kB64, c) : NULL;
    return p ? (int)(p - kB64) : -1;
}

/* Decodes whole groups of four; returns the byte count or -1 on a character outside base64. */
static int base64Decode(const unsigned char* in, size_t n, unsigned char* out, size_t cap) {
    size_t o = 0;
    if (n % 4 != 0) return -1;
    for (size_t i = 0; i < n; i += 4) {
        int v[4];
        int pad = 0;
        for (size_t k = 0; k < 4; ++k) {
            if (in[i + k] == '=') {
                v[k] = 0;
                ++pad;
            } else if ((v[k] = b64Value(in[i + k])) < 0) {
                return -1;
            }
        }
        const uint32_t w = (uint32_t)(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
        const int bytes = 3 - pad;
        if (bytes < 1 || o + (size_t)bytes > cap) return -1;
        out[o++] = (unsigned char)(w >> 16);
        if (bytes > 1) out[o++] = (unsigned char)(w >> 8);
        if (bytes > 2) out[o++] = (unsigned char)w;
    }
    return (int)o;
}

/* The version request with sequence number `seq` as one line: marker, base64 frame, LF. */
static size_t versionRequestLine(unsigned char seq, unsigned char* line) {
    /* header: op read, flags, length 1 (LE), group 1 (LE), seq, id 0; body: CBOR {} */
    const unsigned char msg[9] = {0, 0, 1, 0, 1, 0, seq, 0, 0xA0};
    unsigned char frame[13];
    const uint16_t len = (uint16_t)(sizeof msg + 2);
    const uint16_t crc = crc16Xmodem(msg, sizeof msg);
    frame[0] = (unsigned char)(len & 0xFF);
    frame[1] = (unsigned char)(len >> 8);
    memcpy(frame + 2, msg, sizeof msg);
    frame[11] = (unsigned char)(crc & 0xFF);
    frame[12] = (unsigned char)(crc >> 8);
    memcpy(line, kFirstMarker, 2);
    size_t n = 2 + base64Encode(frame, sizeof frame, (char*)line + 2);
    line[n++] = 0x0A;
    return n;
}

/* Waits for an overlapped call until the deadline; cancels it on time-out. */
static BOOL finishOverlapped(Port* p, OVERLAPPED* ov, DWORD* count, double deadline) {
    const double left = deadline - nowMs();
    const DWORD wait = left > 0 ? (DWORD)left + 1 : 0;
    if (WaitForSingleObject(p->ev, wait) != WAIT_OBJECT_0) {
        CancelIoEx(p->h, ov);
        GetOverlappedResult(p->h, ov, count, TRUE);
        return FALSE;
    }
    return GetOverlappedResult(p->h, ov, count, FALSE);
}

static BOOL writeAll(Port* p, const unsigned char* data, DWORD n, double deadline) {
    while (n > 0) {
        DWORD put = 0;
        if (p->opt->overlapped) {
            OVERLAPPED ov;
            memset(&ov, 0, sizeof ov);
            ov.hEvent = p->ev;
            ResetEvent(p->ev);
            if (!WriteFile(p->h, data, n, &put, &ov)) {
                if (GetLastError() != ERROR_IO_PENDING) return FALSE;
                if (!finishOverlapped(p, &ov, &put, deadline)) return FALSE;
            }
        } else if (!WriteFile(p->h, data, n, &put, NULL)) {
            return FALSE;
        }
        if (put == 0 && nowMs() > deadline) return FALSE;
        data += put;
        n -= put;
    }
    return TRUE;
}

/* One read of at most `cap` bytes by the chosen mode. Returns the count, or -1 on an error or
 * when the deadline passed. 0 means the port's time-outs ended the read with nothing. */
static long readSome(Port* p, unsigned char* buf, DWORD cap, double deadline) {
    DWORD got = 0;
    if (nowMs() > deadline) return -1;
    if (p->opt->mode->waitEvent) {
        /* Take what is there; if nothing, sleep in WaitCommEvent until a byte arrives. */
        if (p->opt->overlapped) {
            OVERLAPPED ov;
            memset(&ov, 0, sizeof ov);
            ov.hEvent = p->ev;
            ResetEvent(p->ev);
            if (!ReadFile(p->h, buf, cap, &got, &ov)) {
                if (GetLastError() != ERROR_IO_PENDING) return -1;
                if (!finishOverlapped(p, &ov, &got, deadline)) return -1;
            }
            if (got > 0) return (long)got;
            DWORD mask = 0;
            memset(&ov, 0, sizeof ov);
            ov.hEvent = p->ev;
            ResetEvent(p->ev);
            if (!WaitCommEvent(p->h, &mask, &ov)) {
                if (GetLastError() != ERROR_IO_PENDING) return -1;
                DWORD unused = 0;
                if (!finishOverlapped(p, &ov, &unused, deadline)) return -1;
            }
            return 0;
        }
        return -1; /* refused by parseOptions: a synchronous WaitCommEvent has no bound */
    }
    if (p->opt->overlapped) {
        OVERLAPPED ov;
        memset(&ov, 0, sizeof ov);
        ov.hEvent = p->ev;
        ResetEvent(p->ev);
        if (!ReadFile(p->h, buf, cap, &got, &ov)) {
            if (GetLastError() != ERROR_IO_PENDING) return -1;
            if (!finishOverlapped(p, &ov, &got, deadline)) return -1;
        }
        return (long)got;
    }
    if (!ReadFile(p->h, buf, cap, &got, NULL)) return -1;
    return (long)got;
}

typedef struct {
    unsigned char pending[kMaxPending]; /* bytes read and not yet a whole line */
    size_t npending;
    unsigned char frame[kMaxFrame]; /* the frame being reassembled from its lines */
    size_t nframe;
    BOOL inFrame;
} Receiver;

/* Feeds one line (without its LF); returns 1 when it completes the answer to `seq`. */
static int takeLine(Receiver* r, const unsigned char* line, size_t n, unsigned char seq) {
    if (n > 0 && line[n - 1] == 0x0D) --n;
    if (n < 2) return 0;
    if (memcmp(line, kFirstMarker, 2) == 0) {
        r->nframe = 0;
        r->inFrame = TRUE;
    } else if (memcmp(line, kNextMarker, 2) != 0 || !r->inFrame) {
        return 0; /* console text or a stray continuation */
    }
    const int got = base64Decode(line + 2, n - 2, r->frame + r->nframe, kMaxFrame - r->nframe);
    if (got < 0) {
        r->inFrame = FALSE;
        return 0;
    }
    r->nframe += (size_t)got;
    if (r->nframe < 2) return 0;
    const size_t total = (size_t)(r->frame[0] | r->frame[1] << 8) + 2;
    if (r->nframe < total) return 0;
    r->inFrame = FALSE;
    if (total < 2 + 8 + 2) return 0;
    const unsigned char* msg = r->frame + 2;
    const size_t msgLen = total - 4;
    const uint16_t crc = (uint16_t)(r->frame[total - 2] | r->frame[total - 1] << 8);
    if (crc16Xmodem(msg, msgLen) != crc) return 0;
    /* read response (op 1), group 1, the request's sequence number, id 0 */
    return msg[0] == 1 && msg[4] == 1 && msg[5] == 0 && msg[6] == seq && msg[7] == 0;
}

/* Reads until the answer to `seq` is complete. Returns the time the first read that brought
 * data returned, or a negative value on failure. */
static double awaitAnswer(Port* p, Receiver* r, unsigned char seq, double deadline) {
    unsigned char buf[65536];
    const DWORD cap = p->opt->readSize < sizeof buf ? p->opt->readSize : (DWORD)sizeof buf;
    double firstData = -1;
    for (;;) {
        const long n = readSome(p, buf, cap, deadline);
        if (n < 0) return -1;
        if (n == 0) continue; /* the port's own time-out: read again, until the deadline */
        if (firstData < 0) firstData = nowMs();
        if (r->npending + (size_t)n > kMaxPending) r->npending = 0; /* garbage without lines */
        memcpy(r->pending + r->npending, buf, (size_t)n);
        r->npending += (size_t)n;
        size_t start = 0;
        int done = 0;
        for (size_t i = 0; i < r->npending; ++i) {
            if (r->pending[i] != 0x0A) continue;
            if (!done) done = takeLine(r, r->pending + start, i - start, seq);
            start = i + 1;
        }
        memmove(r->pending, r->pending + start, r->npending - start);
        r->npending -= start;
        if (done) return firstData;
    }
}

static int compareDouble(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

static double percentile(const double* sorted, int n, int pct) {
    int i = (int)((long long)n * pct / 100);
    if (i >= n) i = n - 1;
    return sorted[i];
}

static void usage(FILE* to) {
    fprintf(to,
            "Usage: comrtt COMn [--rounds N] [--timeouts MODE] [--overlapped] [--split-writes]\n"
            "              [--read-size N] [--deadline MS]\n\n"
            "Sends N (default 200) version requests over the COM port, one at a time, and prints\n"
            "the round-trip times (min, p50, p90, p99, max) in milliseconds. Exit status 0 when\n"
            "every request was answered, 1 otherwise, 2 on a usage error.\n\n"
            "  --timeouts MODE  the port's COMMTIMEOUTS (ReadIntervalTimeout,\n"
            "                   ReadTotalTimeoutMultiplier, ReadTotalTimeoutConstant):\n");
    for (size_t i = 0; i < sizeof kModes / sizeof kModes[0]; ++i)
        fprintf(to, "      %-11s %s\n", kModes[i].name, kModes[i].what);
    fprintf(to,
            "  --overlapped     open the port for overlapped I/O and wait on an event, as the\n"
            "                   service does (default: synchronous calls)\n"
            "  --split-writes   write marker, text and line end as three WriteFile calls, as the\n"
            "                   service does (default: the line in one call)\n"
            "  --read-size N    bytes asked of each ReadFile (default 512, the service's)\n"
            "  --deadline MS    give up a round after MS milliseconds (default 5000)\n");
}

static BOOL parseCount(const char* s, long lo, long hi, long* out) {
    char* end = NULL;
    const long v = strtol(s, &end, 10);
    if (end == s || *end != '\0' || v < lo || v > hi) return FALSE;
    *out = v;
    return TRUE;
}

static int parseOptions(int argc, char** argv, Options* o) {
    o->port = NULL;
    o->rounds = 200;
    o->mode = &kModes[0];
    o->overlapped = FALSE;
    o->splitWrites = FALSE;
    o->readSize = 512;
    o->deadlineMs = 5000;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : NULL;
        long n = 0;
        if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
            usage(stdout);
            exit(0);
        } else if (strcmp(a, "--overlapped") == 0) {
            o->overlapped = TRUE;
        } else if (strcmp(a, "--split-writes") == 0) {
            o->splitWrites = TRUE;
        } else if (strcmp(a, "--rounds") == 0 && v && parseCount(v, 1, kMaxRounds, &n)) {
            o->rounds = (int)n;
            ++i;
        } else if (strcmp(a, "--read-size") == 0 && v && parseCount(v, 1, 65536, &n)) {
            o->readSize = (DWORD)n;
            ++i;
        } else if (strcmp(a, "--deadline") == 0 && v && parseCount(v, 1, 600000, &n)) {
            o->deadlineMs = (DWORD)n;
            ++i;
        } else if (strcmp(a, "--timeouts") == 0 && v) {
            o->mode = NULL;
            for (size_t k = 0; k < sizeof kModes / sizeof kModes[0]; ++k)
                if (strcmp(v, kModes[k].name) == 0) o->mode = &kModes[k];
            if (!o->mode) return 0;
            ++i;
        } else if (a[0] != '-' && !o->port) {
            o->port = a;
        } else {
            return 0;
        }
    }
    /* Synchronous calls wait as long as the port's time-outs say; those of these modes do
     * not end (WaitCommEvent) or only after days, so they need the overlapped wait's bound. */
    if (!o->overlapped && (o->mode->waitEvent || o->mode->constant == MAXDWORD - 1)) {
        fprintf(stderr, "comrtt: --timeouts %s needs --overlapped\n", o->mode->name);
        return 0;
    }
    return o->port != NULL;
}

static BOOL openPort(Port* p, const Options* o) {
    char path[64];
    snprintf(path, sizeof path, "\\\\.\\%s", o->port);
    p->opt = o;
    p->ev = CreateEventA(NULL, TRUE, FALSE, NULL);
    p->h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                       o->overlapped ? FILE_FLAG_OVERLAPPED : 0, NULL);
    if (p->h == INVALID_HANDLE_VALUE || !p->ev) return FALSE;
    DCB dcb;
    memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(p->h, &dcb)) return FALSE;
    dcb.BaudRate = 115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    if (!SetCommState(p->h, &dcb)) return FALSE;
    COMMTIMEOUTS t;
    memset(&t, 0, sizeof t);
    t.ReadIntervalTimeout = o->mode->interval;
    t.ReadTotalTimeoutMultiplier = o->mode->multiplier;
    t.ReadTotalTimeoutConstant = o->mode->constant;
    if (!SetCommTimeouts(p->h, &t)) return FALSE;
    if (o->mode->waitEvent && !SetCommMask(p->h, EV_RXCHAR)) return FALSE;
    PurgeComm(p->h, PURGE_RXCLEAR | PURGE_TXCLEAR);
    return TRUE;
}

int main(int argc, char** argv) {
    Options o;
    if (!parseOptions(argc, argv, &o)) {
        usage(stderr);
        return 2;
    }
    LARGE_INTEGER freq;
    QueryPerformanceFrequency(&freq);
    g_tickMs = 1000.0 / (double)freq.QuadPart;

    Port p;
    if (!openPort(&p, &o)) {
        fprintf(stderr, "comrtt: cannot open and set up %s (error %lu)\n", o.port,
                (unsigned long)GetLastError());
        return 1;
    }
    double* total = calloc((size_t)o.rounds, sizeof(double));
    double* write = calloc((size_t)o.rounds, sizeof(double));
    double* wait = calloc((size_t)o.rounds, sizeof(double));
    Receiver* r = calloc(1, sizeof(Receiver));
    if (!total || !write || !wait || !r) return 1;

    int failed = 0;
    for (int i = 0; i < o.rounds && !failed; ++i) {
        unsigned char line[64];
        const unsigned char seq = (unsigned char)(i + 1);
        const size_t n = versionRequestLine(seq, line);
        const double t0 = nowMs();
        const double deadline = t0 + o.deadlineMs;
        BOOL ok;
        if (o.splitWrites) {
            ok = writeAll(&p, line, 2, deadline) &&
                 writeAll(&p, line + 2, (DWORD)(n - 3), deadline) &&
                 writeAll(&p, line + n - 1, 1, deadline);
        } else {
            ok = writeAll(&p, line, (DWORD)n, deadline);
        }
        const double t1 = nowMs();
        const double first = ok ? awaitAnswer(&p, r, seq, deadline) : -1;
        const double t2 = nowMs();
        if (!ok || first < 0) {
            fprintf(stderr, "comrtt: round %d: %s within %lu ms\n", i + 1,
                    ok ? "no answer" : "the write did not complete", (unsigned long)o.deadlineMs);
            failed = 1;
            break;
        }
        total[i] = t2 - t0;
        write[i] = t1 - t0;
        wait[i] = first - t1;
    }
    CloseHandle(p.h);
    CloseHandle(p.ev);
    if (failed) return 1;

    qsort(total, (size_t)o.rounds, sizeof(double), compareDouble);
    qsort(write, (size_t)o.rounds, sizeof(double), compareDouble);
    qsort(wait, (size_t)o.rounds, sizeof(double), compareDouble);
    printf(
        "figure: comrtt %s timeouts=%s %s writes=%d read-size=%lu: %d rounds, round trip "
        "min %.2f p50 %.2f p90 %.2f p99 %.2f max %.2f ms; write p50 %.2f ms; first read "
        "done p50 %.2f ms after the write\n",
        o.port, o.mode->name, o.overlapped ? "overlapped" : "synchronous", o.splitWrites ? 3 : 1,
        (unsigned long)o.readSize, o.rounds, total[0], percentile(total, o.rounds, 50),
        percentile(total, o.rounds, 90), percentile(total, o.rounds, 99), total[o.rounds - 1],
        percentile(write, o.rounds, 50), percentile(wait, o.rounds, 50));
    free(total);
    free(write);
    free(wait);
    free(r);
    return 0;
}
