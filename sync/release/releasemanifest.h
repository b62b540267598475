// The release manifest (".zentrova-release/manifests/<its SHA-256>"): every file of a release with
// its size, MD5 and SHA-256, and where its bytes live: one or more pieces, each a range of a pack
// object. Small files are one piece each, packed several to an object; large files are cut by content
// (Chunker, ChunkParameters::releasePieces()), so an edited file shares every unchanged piece, and the
// pack holding it, with the release before. The pointer names this object by SHA-256 and length, so
// its bytes are checked before a single line is read.
//
// It is stored gzip-compressed (pack(); deterministic, so the same manifest is always the same
// object; `gzip -dc` shows the text), and read either compressed or as the plain text below: at most
// MaxBytes stored, at most MaxTextBytes of text.
//
// Format (UTF-8, every line ends with one line feed, fields separated by one space, decimals without
// sign or leading zero, hex in lower case):
//
//   zentrova-release-manifest 1
//   objects <M>
//   files <N>
//   pieces <P>
//   o <sha256> <size>                              M lines: the pack objects, by SHA-256, ascending;
//                                                  numbered from 0 in this order
//   f <size> <md5> <sha256> <piece count> <path>   N file records, paths in ascending byte order,
//   p <object> <offset> <length> <sha256>          each followed by its pieces in file order
//
// A file of one piece (every small file) lists it as "p <object> <offset> <length>": its SHA-256 is
// the file's, and not writing it again keeps a manifest of 100,000 small files a third smaller. The
// path runs to the end of its line (it may hold blanks, never at its end). A manifest is refused
// as a whole, before anything acts on it, unless: the counts are within the limits below and match
// the lines; every path passes Manifest::keyProblem, is not one of the layouts' own names and differs
// from every other path in more than case; a file's pieces add up to its size (an empty file has
// none); every piece lies inside its object; and no two
// pieces overlap unless they are the same range with the same SHA-256 (a piece shared by two files).
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <array>

using Sha256Digest = std::array<unsigned char, 32>;

struct ReleaseObject
{
    Sha256Digest sha256{};
    qint64 size = 0;
};

struct ReleasePiece
{
    qint32 object = 0; // index into objects()
    qint64 offset = 0; // within the object
    qint64 length = 0;
    Sha256Digest sha256{};
};

struct ReleaseFile
{
    QString path;
    qint64 size = 0;
    QString md5;          // 32 lower-case hex digits
    QString sha256;       // 64 lower-case hex digits
    qint64 firstPiece = 0; // index into pieces()
    qint64 pieceCount = 0;
};

class ReleaseManifest
{
public:
    static constexpr int FormatVersion = 1;
    static constexpr qint64 MaxBytes = qint64(128) * 1024 * 1024;
    static constexpr qint64 MaxTextBytes = qint64(256) * 1024 * 1024;
    static constexpr qint64 MaxFiles = 1000000;
    static constexpr qint64 MaxObjects = 1000000;
    static constexpr qint64 MaxPieces = 4194304;
    static constexpr qint64 MaxObjectBytes = qint64(1) << 30;
    static constexpr qint64 MaxFileBytes = qint64(1) << 40;

    // True when the bytes (compressed or plain) are a complete, consistent manifest; otherwise *why
    // names the line and what is wrong, and this manifest is left empty.
    bool parse(const QByteArray &bytes, QString *why);
    // The text; pack() is a text as it is stored (the publisher checks the text's size first).
    QByteArray serialize() const;
    static QByteArray pack(QByteArrayView text);

    const QList<ReleaseObject> &objects() const { return m_objects; }
    const QList<ReleaseFile> &files() const { return m_files; }
    const QList<ReleasePiece> &pieces() const { return m_pieces; }

    // Builds a manifest from parts (the publisher); validate() then applies every rule parse does.
    void setContent(QList<ReleaseObject> objects, QList<ReleaseFile> files, QList<ReleasePiece> pieces);
    bool validate(QString *why) const;

    static QString hex(const Sha256Digest &digest);
    static bool fromHex(QByteArrayView hex, Sha256Digest *digest);

private:
    bool parseText(const QByteArray &bytes, QString *why);

    QList<ReleaseObject> m_objects;
    QList<ReleaseFile> m_files;
    QList<ReleasePiece> m_pieces;
};
