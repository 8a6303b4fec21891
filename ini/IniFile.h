// A small INI reader and writer that keeps the file as the program wrote it:
// sections and keys stay in their order, keys such as "NormPos(1920x1080)" and
// values with commas or brackets are written verbatim (QSettings escapes,
// quotes and sorts them).
//
// Lookups of sections and keys ignore case. A value is everything after the
// first '=' of its line, leading and trailing blanks included (only the line
// end is dropped); the writer writes it back unchanged, so values round-trip
// exactly. Keys are trimmed. Of a key given twice in a section the first one
// wins; a section given twice is merged into its first occurrence.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <vector>

class TIniFile {
public:
    // Files bigger than this are taken as garbage: no settings file is that big.
    static constexpr qint64 MaxFileSize = 4 * 1024 * 1024;

    explicit TIniFile(QString path);

    const QString& FileName() const { return path_; }

    // Replaces the contents with the file's. A missing, unreadable, oversized
    // or non-regular file leaves the contents empty and returns false; junk
    // lines are skipped. Never throws.
    bool Load();
    // Writes everything to a temporary file beside the target, syncs it and
    // renames it over the target. Throws Exception on failure, leaving the
    // old file as it was.
    void Save() const;

    QString ReadString(const QString& section, const QString& key, const QString& def) const;
    // Decimal or "$"/"0x" hex; anything else gives def.
    int ReadInteger(const QString& section, const QString& key, int def) const;
    // Stored as an integer, 0 is false.
    bool ReadBool(const QString& section, const QString& key, bool def) const;

    // Replaces an existing key in place, or appends the key at the end of its
    // section (a new section goes to the end of the file). Line breaks inside
    // the texts cannot be stored and are replaced by blanks.
    void WriteString(const QString& section, const QString& key, const QString& value);
    void WriteInteger(const QString& section, const QString& key, int value);
    void WriteBool(const QString& section, const QString& key, bool value);

    bool SectionExists(const QString& section) const;
    bool ValueExists(const QString& section, const QString& key) const;
    // Key names of the section, in file order; empty when it does not exist.
    QStringList ReadSection(const QString& section) const;
    QStringList ReadSections() const;
    void EraseSection(const QString& section);
    void DeleteKey(const QString& section, const QString& key);

    // The text Save writes.
    QByteArray ToText() const;

private:
    struct Entry {
        QString key;
        QString value;
    };
    struct Section {
        QString name;
        std::vector<Entry> entries;
        QHash<QString, qsizetype> index; // folded key -> position in entries
    };

    void Clear();
    void Parse(const QByteArray& data);
    const Section* FindSection(const QString& name) const;
    Section* FindSection(const QString& name);
    Section& AddSection(const QString& name);
    const Entry* FindEntry(const QString& section, const QString& key) const;
    static void Reindex(Section& s);
    void ReindexSections();

    QString path_;
    std::vector<Section> sections_;
    QHash<QString, qsizetype> sectionIndex_; // folded name -> position in sections_
};
