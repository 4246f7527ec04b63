#include "scan/streamed_table.h"

namespace meridel {

StreamedTable::Opened StreamedTable::open(zip::Archive& archive, size_t index, const FileSpec& spec,
                                          const Limits& limits, uint64_t row_limit, uint64_t,
                                          Notices& notices) {
    Opened opened;
    if (auto error = archive.open_error(index)) {
        opened.error = *error;
        return opened;
    }
    zip::ReadResult read = archive.read(index, UINT64_MAX);
    if (read.error) {
        notices.push_back(read_failure(spec.name, *read.error));
        opened.incomplete = true;
        return opened;
    }
    std::unique_ptr<StreamedTable> table(new StreamedTable);
    table->data_ = std::move(read.data);
    auto reader = TableReader::open(spec, table->data_.data(), table->data_.size(), limits, row_limit, notices);
    opened.incomplete = reader.incomplete;
    if (!reader.reader) return opened;
    table->reader_ = std::move(reader.reader);
    table->ends_.resize(table->reader_->header().size());
    opened.reader = std::move(table);
    return opened;
}

std::string_view StreamedTable::row_text() {
    text_.clear();
    for (size_t i = 0; i < ends_.size(); ++i) {
        text_.append(reader_->field(i));
        ends_[i] = text_.size();
    }
    return text_;
}

}  // namespace meridel
