/*
 * Runs a pickle as a small stack machine: run fetches one opcode at a time and step carries it
 * out, pushing, popping or combining Value pointers on stack_. marks_ records where open groups
 * begin, and memo_ lets a later opcode push an earlier value again. persistent_load and reduce
 * turn tuples of plain values into rows of storages_ and tensors_, and the Values on the stack
 * carry an index into those. At STOP the one dictionary left on the stack is walked to pair names
 * with tensor rows. A Reader serves for a single run, since its storages are moved out at the end.
 */
#include "unpickler.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace quill::ml {
namespace {

// storage and tensor are not types of the pickle format: persistent_load and reduce make them
// after checking their input, so code that finds one of these kinds may use its index without a
// further range check.
enum class Kind : std::uint8_t { none, boolean, integer, floating, string, tuple, list, dict, global, storage, tensor };

// Selects what reduce does with a global. storage_type is the one that cannot be called; it is
// accepted as the second item of a persistent id, where its dtype is read.
enum class Callable : std::uint8_t { ordered_dict, rebuild_tensor, rebuild_parameter, storage_type };

// One unpickled value. Values live in the reader's arena and refer to each
// other by plain pointers, so a hostile pickle that builds cycles or deep
// nests costs memory in proportion to its length and nothing more.
struct Value {
    Kind kind = Kind::none;
    std::int64_t integer = 0;            // integer, boolean
    std::string text;                    // string; global: "module.name"
    std::vector<Value*> items;     // tuple, list; dict as key, value, key, value...
    Callable callable = Callable::ordered_dict;  // global
    Dtype dtype = Dtype::F32;            // global of a storage type
    // Two separate numberings: a position in storages_ for a storage, in tensors_ for a tensor.
    // Check kind before using it.
    std::size_t index = 0;               // storage, tensor
};

struct AllowedGlobal {
    std::string_view name;
    Callable callable;
    // Matters for storage_type rows alone; the other rows carry F32 as filler.
    Dtype dtype;
};
// Matched by exact comparison with module, a dot and name joined. A new row needs its callable
// handled in reduce or persistent_load as well.
constexpr AllowedGlobal k_allowed[] = {
    {"collections.OrderedDict", Callable::ordered_dict, Dtype::F32},
    {"torch._utils._rebuild_tensor_v2", Callable::rebuild_tensor, Dtype::F32},
    {"torch._utils._rebuild_parameter", Callable::rebuild_parameter, Dtype::F32},
    {"torch.FloatStorage", Callable::storage_type, Dtype::F32},
    {"torch.HalfStorage", Callable::storage_type, Dtype::F16},
    {"torch.BFloat16Storage", Callable::storage_type, Dtype::BF16},
    {"torch.DoubleStorage", Callable::storage_type, Dtype::F64},
};

// Makes text from the pickle fit for an error message: it is cut at 80 bytes, and every byte
// outside printable ASCII becomes '?', so a newline or control code never reaches the message.
std::string printable(std::string_view s) {
    std::string out;
    for (unsigned char c : s.substr(0, 80)) out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    return out;
}

// High nibble first: 0x8a gives digits[8] and digits[10], hence "0x8a".
std::string hex_byte(std::uint8_t b) {
    const char* digits = "0123456789abcdef";
    return std::string("0x") + digits[b >> 4] + digits[b & 15];
}

// Rules the methods rely on: at_ never exceeds p_.size(); no mark lies above the top of the stack,
// because pop stops at the last mark; and a Value keeps its address for the life of the Reader.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> pickle) : p_(pickle) {}

    Result<PickledState> run() {
        for (;;) {
            if (at_ >= p_.size()) return fail("pickle ends before its STOP");
            const std::uint8_t op = p_[at_++];
            if (op == '.') break;
            if (auto s = step(op); !s) return fail("checkpoint pickle: " + s.error());
        }
        // A mark still open here means a group was begun and never collected, so the pickle is
        // refused even if exactly one value remains.
        if (stack_.size() != 1 || !marks_.empty()) return fail("checkpoint pickle: leaves no single value");
        Value* top = stack_.back();
        if (top->kind != Kind::dict) return fail("checkpoint pickle: holds no dictionary");
        PickledState out;
        // Every storage goes out, also one that no named tensor uses, because the tensor rows
        // refer to storages by position and dropping one would shift the rest.
        out.storages = std::move(storages_);
        // set_items appends whole pairs, so even positions are keys and odd ones values. Nothing
        // merges equal keys: a name set twice comes out twice, in the order it was set.
        for (std::size_t i = 0; i + 1 < top->items.size(); i += 2) {
            Value* key = top->items[i];
            Value* value = top->items[i + 1];
            if (key->kind != Kind::string || value->kind != Kind::tensor) continue;
            // Copied, not moved: through the memo or DUP two names can hold the same tensor Value,
            // and the second would otherwise receive an emptied shape and stride.
            out.tensors.emplace_back(key->text, tensors_[value->index]);
        }
        return out;
    }

private:
    // Compares with what is left instead of computing at_ + n, which could wrap for a huge n; the
    // subtraction cannot, as at_ is at most the size. On failure at_ stays where it was.
    Result<std::span<const std::uint8_t>> take(std::uint64_t n) {
        if (n > p_.size() - at_) return fail("pickle is truncated");
        auto s = p_.subspan(at_, static_cast<std::size_t>(n));
        at_ += static_cast<std::size_t>(n);
        return s;
    }
    // Little-endian, built from the last byte down: 34 12 with width 2 gives 0x12, then 0x1234.
    // width must be 0 to 8; with 0 nothing is consumed and the result is 0, which is how LONG1
    // encodes zero.
    Result<std::uint64_t> take_le(int width) {
        auto s = take(static_cast<std::uint64_t>(width));
        if (!s) return fail(std::move(s.error()));
        std::uint64_t v = 0;
        for (int i = width - 1; i >= 0; --i) v = (v << 8) | (*s)[static_cast<std::size_t>(i)];
        return v;
    }
    // Returns the text up to the newline and steps past the newline. The length test stops the
    // scan early, so a GLOBAL without a newline does not run through the rest of the pickle.
    Result<std::string> take_line() {
        const std::size_t start = at_;
        while (at_ < p_.size() && p_[at_] != '\n') {
            if (at_ - start > 256) return fail("GLOBAL name is too long");
            ++at_;
        }
        if (at_ >= p_.size()) return fail("pickle is truncated");
        std::string line(reinterpret_cast<const char*>(p_.data() + start), at_ - start);
        ++at_;
        return line;
    }

    // Each Value is allocated on its own, so growth of arena_ moves the owning pointers and not
    // the Values; the raw pointers in the stack, the memo and other Values stay good.
    Value* make(Kind kind) {
        arena_.push_back(std::make_unique<Value>());
        arena_.back()->kind = kind;
        return arena_.back().get();
    }
    Status push(Value* v) {
        stack_.push_back(v);
        return {};
    }
    // Values below the last mark belong to an enclosing group and cannot be popped until that mark
    // is gone: with 3 values and a mark at 3, pop reports underflow.
    Result<Value*> pop() {
        if (stack_.size() <= floor()) return fail("stack underflow");
        Value* v = stack_.back();
        stack_.pop_back();
        return v;
    }
    // Index of the first stack slot the current group may touch.
    std::size_t floor() const { return marks_.empty() ? 0 : marks_.back(); }
    // The values above the last mark, which is removed.
    Result<std::vector<Value*>> pop_to_mark() {
        // The mark goes first, so afterwards floor is that of the enclosing group and the
        // container lying just under the mark can be reached again; APPENDS and SETITEMS need
        // this. With 5 values and a mark at 2, slots 2 to 4 are returned in push order and 2
        // values stay.
        if (marks_.empty()) return fail("no mark on the stack");
        const std::size_t m = marks_.back();
        marks_.pop_back();
        std::vector<Value*> items(stack_.begin() + static_cast<std::ptrdiff_t>(m), stack_.end());
        stack_.resize(m);
        return items;
    }
    // Looks at the top value without removing it, since the filled container must remain on the
    // stack for the opcodes that follow. op is used in the error text alone.
    Result<Value*> top_container(Kind kind, const char* op) {
        if (stack_.size() <= floor()) return fail(std::string(op) + " with an empty stack");
        Value* v = stack_.back();
        if (v->kind != kind) return fail(std::string(op) + " on a value of the wrong kind");
        return v;
    }
    Value* container(Kind kind) { return make(kind); }

    Status tuple_of(std::vector<Value*> items) {
        Value* t = make(Kind::tuple);
        t->items = std::move(items);
        return push(t);
    }
    Status integer(std::int64_t v) {
        Value* x = make(Kind::integer);
        x->integer = v;
        return push(x);
    }
    Status string(std::span<const std::uint8_t> s) {
        Value* x = make(Kind::string);
        x->text.assign(reinterpret_cast<const char*>(s.data()), s.size());
        return push(x);
    }

    // The operand is two lines, module and then name. The pair is looked up in k_allowed before
    // any Value is made, so whatever global reaches the stack is one of the table's.
    Status global() {
        auto module = take_line();
        if (!module) return fail(std::move(module.error()));
        auto name = take_line();
        if (!name) return fail(std::move(name.error()));
        const std::string full = *module + "." + *name;
        for (const auto& row : k_allowed) {
            if (row.name != full) continue;
            Value* g = make(Kind::global);
            g->text = full;
            g->callable = row.callable;
            g->dtype = row.dtype;
            return push(g);
        }
        return fail("the global " + printable(full) + " is not allowed");
    }

    // Reads a size or stride tuple. An empty tuple is valid and gives no dimensions, as for a
    // scalar, and zeros are let through; negatives are refused before the cast, which would turn
    // -1 into 2^64 - 1. what only names the tuple in errors.
    static Result<std::vector<std::uint64_t>> dims(Value* v, const char* what) {
        if (v->kind != Kind::tuple) return fail(std::string("tensor ") + what + " is not a tuple");
        if (v->items.size() > 16) return fail(std::string("tensor ") + what + " has too many dimensions");
        std::vector<std::uint64_t> out;
        for (Value* d : v->items) {
            if (d->kind != Kind::integer || d->integer < 0)
                return fail(std::string("tensor ") + what + " holds a value that is not a non-negative integer");
            out.push_back(static_cast<std::uint64_t>(d->integer));
        }
        return out;
    }

    // Pops the arguments first because they were pushed after the function. Each case checks the
    // count and kinds of the arguments it uses, so a call that does not fit ends the read.
    Status reduce() {
        auto args = pop();
        if (!args) return fail(std::move(args.error()));
        auto fn = pop();
        if (!fn) return fail(std::move(fn.error()));
        if ((*fn)->kind != Kind::global) return fail("REDUCE of something that is not an allowed global");
        if ((*args)->kind != Kind::tuple) return fail("REDUCE with arguments that are not a tuple");
        const auto& a = (*args)->items;
        switch ((*fn)->callable) {
            case Callable::ordered_dict:
                if (!a.empty()) return fail("collections.OrderedDict called with arguments");
                // An ordered dictionary becomes a plain dict Value, whose items already keep
                // insertion order.
                return push(container(Kind::dict));
            case Callable::rebuild_tensor: {
                // Only the first four arguments are used: storage, offset, size and stride. The
                // rest are accepted with any value.
                if (a.size() != 6 && a.size() != 7) return fail("torch._utils._rebuild_tensor_v2 with a wrong argument count");
                if (a[0]->kind != Kind::storage) return fail("tensor without a storage");
                if (a[1]->kind != Kind::integer || a[1]->integer < 0) return fail("tensor offset is not a non-negative integer");
                auto shape = dims(a[2], "size");
                if (!shape) return fail(std::move(shape.error()));
                auto stride = dims(a[3], "stride");
                if (!stride) return fail(std::move(stride.error()));
                if (shape->size() != stride->size()) return fail("tensor size and stride differ in length");
                // The fields follow the order of PickledTensor. Offset, shape and stride are not
                // compared with the storage's element count here.
                tensors_.push_back({a[0]->index, static_cast<std::uint64_t>(a[1]->integer), std::move(*shape),
                                    std::move(*stride)});
                Value* t = make(Kind::tensor);
                t->index = tensors_.size() - 1;
                return push(t);
            }
            case Callable::rebuild_parameter:
                if (a.size() != 3 || a[0]->kind != Kind::tensor)
                    return fail("torch._utils._rebuild_parameter without a tensor");
                // The parameter is the very tensor Value it wraps, with no new row in tensors_;
                // the other two arguments are not looked at.
                return push(a[0]);
            case Callable::storage_type:
                break;
        }
        return fail("REDUCE of " + (*fn)->text + ", which cannot be called");
    }

    // Turns a five-item tuple into a storage Value. The fourth item is not examined.
    Status persistent_load() {
        auto pid = pop();
        if (!pid) return fail(std::move(pid.error()));
        const auto& t = (*pid)->items;
        if ((*pid)->kind != Kind::tuple || t.size() != 5 || t[0]->kind != Kind::string || t[0]->text != "storage")
            return fail("persistent id is not a storage");
        if (t[1]->kind != Kind::global || t[1]->callable != Callable::storage_type)
            return fail("persistent id names no storage type");
        // The key later names an archive entry, so it is held to 1 to 64 ASCII letters, digits and
        // underscores; a slash or dot would be refused.
        if (t[2]->kind != Kind::string || t[2]->text.empty() || t[2]->text.size() > 64 ||
            t[2]->text.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_") !=
                std::string::npos)
            return fail("persistent id has no valid storage key");
        if (t[4]->kind != Kind::integer || t[4]->integer < 0) return fail("storage size is not a non-negative integer");
        const std::string& key = t[2]->text;
        // Tensors that share a storage repeat its persistent id, and all must end up with one
        // index. If key "0" is first seen as row 0, a second load of "0" with the same type and
        // size also gives index 0, while one with another size fails.
        auto known = storage_by_key_.find(key);
        std::size_t index;
        if (known != storage_by_key_.end()) {
            index = known->second;
            const PickledStorage& s = storages_[index];
            if (s.dtype != t[1]->dtype || s.elements != static_cast<std::uint64_t>(t[4]->integer))
                return fail("storage " + key + " is declared twice differently");
        } else {
            index = storages_.size();
            storages_.push_back({t[1]->dtype, key, static_cast<std::uint64_t>(t[4]->integer)});
            storage_by_key_.emplace(key, index);
        }
        Value* s = make(Kind::storage);
        s->index = index;
        return push(s);
    }

    // Shared by SETITEM and SETITEMS, which remove their operands first so that the dictionary is
    // on top. Zero pairs are fine and change nothing.
    Status set_items(std::vector<Value*> kv) {
        if (kv.size() % 2 != 0) return fail("SETITEMS with an odd number of values");
        auto dict = top_container(Kind::dict, "SETITEMS");
        if (!dict) return fail(std::move(dict.error()));
        for (Value* v : kv) (*dict)->items.push_back(v);
        return {};
    }

    // Remembers the top value without popping it. A key put again is overwritten. As the pointer
    // is stored, a container memoized while empty shows its later contents when fetched.
    Status memo_put(std::uint64_t key) {
        if (stack_.size() <= floor()) return fail("PUT with an empty stack");
        memo_[key] = stack_.back();
        return {};
    }
    Status memo_get(std::uint64_t key) {
        auto it = memo_.find(key);
        if (it == memo_.end()) return fail("GET of a memo entry that was never put");
        return push(it->second);
    }

    // Executes one opcode and consumes its operand bytes. STOP never gets here, as run handles it.
    // Any failure ends the whole read, so no case has to restore the stack.
    Status step(std::uint8_t op) {
        switch (op) {
            case 0x80: {  // PROTO
                auto v = take_le(1);
                if (!v) return fail(std::move(v.error()));
                if (*v > 2) return fail("pickle protocol " + std::to_string(*v) + " is not supported");
                return {};
            }
            case '(':
                // A mark is kept beside the stack as the current height, not as a value on it.
                marks_.push_back(stack_.size());
                return {};
            case ')': return tuple_of({});
            case 't': {
                auto items = pop_to_mark();
                if (!items) return fail(std::move(items.error()));
                return tuple_of(std::move(*items));
            }
            case 0x85: case 0x86: case 0x87: {  // TUPLE1..3
                // The opcode gives the length: 0x86 - 0x84 is 2. Slots are filled from the last to
                // the first because the top of the stack is the tuple's last item.
                std::vector<Value*> items(static_cast<std::size_t>(op - 0x84));
                for (std::size_t i = items.size(); i-- > 0;) {
                    auto v = pop();
                    if (!v) return fail(std::move(v.error()));
                    items[i] = *v;
                }
                return tuple_of(std::move(items));
            }
            case ']': return push(container(Kind::list));
            case '}': return push(container(Kind::dict));
            case 'a': {
                auto v = pop();
                if (!v) return fail(std::move(v.error()));
                auto list = top_container(Kind::list, "APPEND");
                if (!list) return fail(std::move(list.error()));
                (*list)->items.push_back(*v);
                return {};
            }
            case 'e': {
                auto items = pop_to_mark();
                if (!items) return fail(std::move(items.error()));
                auto list = top_container(Kind::list, "APPENDS");
                if (!list) return fail(std::move(list.error()));
                for (Value* v : *items) (*list)->items.push_back(v);
                return {};
            }
            case 's': {
                auto value = pop();
                if (!value) return fail(std::move(value.error()));
                auto key = pop();
                if (!key) return fail(std::move(key.error()));
                // The value was on top and the key below it; they are put back in key, value
                // order.
                return set_items({*key, *value});
            }
            case 'u': {
                auto items = pop_to_mark();
                if (!items) return fail(std::move(items.error()));
                return set_items(std::move(*items));
            }
            case 'N': return push(make(Kind::none));
            case 0x88: case 0x89: {
                Value* b = make(Kind::boolean);
                b->integer = op == 0x88;
                return push(b);
            }
            case 'J': {
                auto v = take_le(4);
                if (!v) return fail(std::move(v.error()));
                // Narrowing to 32 bits before widening keeps the sign: ff ff ff ff becomes -1, not
                // 4294967295.
                return integer(static_cast<std::int32_t>(static_cast<std::uint32_t>(*v)));
            }
            case 'K': case 'M': {
                auto v = take_le(op == 'K' ? 1 : 2);
                if (!v) return fail(std::move(v.error()));
                // These two widths are unsigned, so ff after 'K' is 255.
                return integer(static_cast<std::int64_t>(*v));
            }
            case 0x8a: {  // LONG1: little-endian two's complement
                auto n = take_le(1);
                if (!n) return fail(std::move(n.error()));
                if (*n > 8) return fail("integer wider than 64 bits");
                auto v = take_le(static_cast<int>(*n));
                if (!v) return fail(std::move(v.error()));
                std::uint64_t u = *v;
                // Fills the upper bytes with the sign bit. For the single byte fe, u is 0xfe, bit
                // 7 is set and the OR with ~0 << 8 gives -2; for 80 00 bit 15 is clear and the
                // value stays 128. Lengths 0 and 8 are left out: there is no sign bit to test in
                // the first, and the second needs no filling and would shift by 64, which is
                // undefined.
                if (*n > 0 && *n < 8 && (u >> (8 * *n - 1)) & 1) u |= ~std::uint64_t{0} << (8 * *n);
                return integer(static_cast<std::int64_t>(u));
            }
            case 'G': {
                auto raw = take(8);
                if (!raw) return fail(std::move(raw.error()));
                std::uint64_t bits = 0;
                // Floats are big-endian, unlike the integers, so take_le does not serve here. The
                // raw bits are kept in integer, and the kind floating stops them from passing as a
                // size or offset.
                for (std::uint8_t b : *raw) bits = (bits << 8) | b;
                Value* f = make(Kind::floating);
                f->integer = static_cast<std::int64_t>(bits);
                return push(f);
            }
            // The forms differ in the width of the length prefix, one byte for 'U' and four for
            // the others. The bytes are taken as they are, without a check of their encoding.
            case 'X': case 'T': case 'U': {
                auto n = take_le(op == 'U' ? 1 : 4);
                if (!n) return fail(std::move(n.error()));
                auto s = take(*n);
                if (!s) return fail(std::move(s.error()));
                return string(*s);
            }
            case 'q': case 'r': {
                auto key = take_le(op == 'q' ? 1 : 4);
                if (!key) return fail(std::move(key.error()));
                return memo_put(*key);
            }
            case 'h': case 'j': {
                auto key = take_le(op == 'h' ? 1 : 4);
                if (!key) return fail(std::move(key.error()));
                return memo_get(*key);
            }
            case 'c': return global();
            case 'R': return reduce();
            case 'Q': return persistent_load();
            case 'b': {  // BUILD: the state a saved dictionary carries is not needed
                auto state = pop();
                if (!state) return fail(std::move(state.error()));
                // The state is dropped and the dictionary stays on top as the result of BUILD.
                if (stack_.size() <= floor() || stack_.back()->kind != Kind::dict)
                    return fail("BUILD on a value that is not a dictionary");
                return {};
            }
            case '0': {
                auto v = pop();
                if (!v) return fail(std::move(v.error()));
                return {};
            }
            case '2': {
                if (stack_.size() <= floor()) return fail("DUP with an empty stack");
                return push(stack_.back());
            }
            default: return fail("opcode " + hex_byte(op) + " is not supported");
        }
    }

    std::span<const std::uint8_t> p_;
    std::size_t at_ = 0;
    std::vector<std::unique_ptr<Value>> arena_;
    std::vector<Value*> stack_;
    std::vector<std::size_t> marks_;
    // Keyed by the number in the pickle, which may be any 32-bit value; a map costs only the
    // entries really put, where an array sized by key would not.
    std::unordered_map<std::uint64_t, Value*> memo_;
    std::vector<PickledStorage> storages_;
    // From storage key to position in storages_; persistent_load extends both together.
    std::map<std::string, std::size_t, std::less<>> storage_by_key_;
    std::vector<PickledTensor> tensors_;
};

}  // namespace

Result<PickledState> unpickle_state(std::span<const std::uint8_t> pickle) { return Reader(pickle).run(); }

}  // namespace quill::ml
