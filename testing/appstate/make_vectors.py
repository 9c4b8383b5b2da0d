#!/usr/bin/env python3
"""Writes appstate_vectors.txt: app-state cryptography computed here, apart from the C++ code,
so the library's tests compare against an independent implementation.

Each line is "<name> <lower-case hex>". Inputs are fixed, so the output never changes; run
  python3 testing/appstate/make_vectors.py > testing/appstate/appstate_vectors.txt
"""
import hashlib
import hmac
import json
import struct

from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def hkdf(ikm, info, length):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=None, info=info).derive(ikm)


def lthash(base, subtract, add):
    lanes = list(struct.unpack("<64H", base))
    for item, sign in [(s, -1) for s in subtract] + [(a, 1) for a in add]:
        exp = struct.unpack("<64H", hkdf(item, b"WhatsApp Patch Integrity", 128))
        lanes = [(x + sign * y) % 65536 for x, y in zip(lanes, exp)]
    return struct.pack("<64H", *lanes)


# Hand-written protobuf encoding: varints and length-delimited fields are all the schema needs.
def varint(n):
    if n < 0:
        n += 1 << 64
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def fvarint(num, n):
    return varint(num << 3) + varint(n)


def fbytes(num, data):
    return varint((num << 3) | 2) + varint(len(data)) + data


def encrypt(key, iv, plaintext):
    p = padding.PKCS7(128).padder()
    padded = p.update(plaintext) + p.finalize()
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return enc.update(padded) + enc.finalize()


def index_json(index):
    return json.dumps(index, separators=(",", ":")).encode()


out = []


def emit(name, data):
    out.append(f"{name} {data.hex()}")


key_data = bytes(range(1, 33))
key_id = bytes.fromhex("00000000a1b2")  # six bytes, as the service makes them
emit("key_data", key_data)
emit("key_id", key_id)
expanded = hkdf(key_data, b"WhatsApp Mutation Keys", 160)
k_index, k_enc, k_valmac, k_snap, k_patch = (expanded[i * 32:(i + 1) * 32] for i in range(5))
emit("expanded", expanded)

# LTHash: two items added onto zero, then the first taken away again; a lane wrap on a base of 0xff.
item_a = hashlib.sha256(b"item a").digest()
item_b = hashlib.sha256(b"item b").digest()
zero = bytes(128)
emit("lthash_item_a", item_a)
emit("lthash_item_b", item_b)
emit("lthash_add_ab", lthash(zero, [], [item_a, item_b]))
emit("lthash_sub_a_of_ab", lthash(lthash(zero, [], [item_a, item_b]), [item_a], []))
base_ff = bytes([0xFF]) * 128
emit("lthash_base_ff", base_ff)
emit("lthash_ff_add_a", lthash(base_ff, [], [item_a]))
emit("lthash_zero_sub_b", lthash(zero, [item_b], []))


def make_record(index, value, version, iv, op):
    idx = index_json(index)
    data = fbytes(1, idx) + fbytes(2, value) + fbytes(3, b"") + fvarint(4, version)
    ct = iv + encrypt(k_enc, iv, data)
    content_mac = hmac.new(k_valmac, bytes([op + 1]) + key_id + ct + struct.pack(">Q", len(key_id) + 1),
                           hashlib.sha512).digest()[:32]
    index_mac = hmac.new(k_index, idx, hashlib.sha256).digest()
    record = fbytes(1, fbytes(1, index_mac)) + fbytes(2, fbytes(1, ct + content_mac)) + fbytes(3, fbytes(1, key_id))
    return record, index_mac, content_mac


def snapshot_mac(lt, version, name):
    return hmac.new(k_snap, lt + struct.pack(">Q", version) + name, hashlib.sha256).digest()


def patch_mac(snap_mac, value_macs, version, name):
    return hmac.new(k_patch, snap_mac + b"".join(value_macs) + struct.pack(">Q", version) + name,
                    hashlib.sha256).digest()


# A pin of one chat (SET), a push-name setting (SET), then a second patch unpinning and
# removing the push name.
chat = "4915111@s.whatsapp.net"
pin_on = fvarint(1, 1700000000000) + fbytes(5, fvarint(1, 1))
push = fvarint(1, 1700000000001) + fbytes(7, fbytes(1, b"Meridian Test"))
pin_off = fvarint(1, 1700000000002) + fbytes(5, fvarint(1, 0))
r1, imac1, vmac1 = make_record(["pin_v1", chat], pin_on, 5, bytes([0x11]) * 16, 0)
r2, imac2, vmac2 = make_record(["setting_pushName"], push, 1, bytes([0x22]) * 16, 0)
name = b"regular_low"
emit("index_mac_pin", imac1)
emit("value_mac_pin", vmac1)
emit("index_mac_push", imac2)
emit("value_mac_push", vmac2)

h1 = lthash(zero, [], [vmac1, vmac2])
s1 = snapshot_mac(h1, 1, name)
p1 = (fbytes(1, fvarint(1, 1)) + fbytes(2, fvarint(1, 0) + fbytes(2, r1)) + fbytes(2, fvarint(1, 0) + fbytes(2, r2))
      + fbytes(4, s1))
pm1 = patch_mac(s1, [vmac1, vmac2], 1, name)
p1 += fbytes(5, pm1) + fbytes(6, fbytes(1, key_id))
emit("patch1", p1)
emit("patch1_hash", h1)

r3, imac3, vmac3 = make_record(["pin_v1", chat], pin_off, 5, bytes([0x33]) * 16, 0)
r4, imac4, vmac4 = make_record(["setting_pushName"], push, 1, bytes([0x44]) * 16, 1)
h2 = lthash(h1, [vmac1, vmac2], [vmac3])
s2 = snapshot_mac(h2, 2, name)
p2 = (fbytes(1, fvarint(1, 2)) + fbytes(2, fvarint(1, 0) + fbytes(2, r3)) + fbytes(2, fvarint(1, 1) + fbytes(2, r4))
      + fbytes(4, s2))
pm2 = patch_mac(s2, [vmac3, vmac4], 2, name)
p2 += fbytes(5, pm2) + fbytes(6, fbytes(1, key_id))
emit("patch2", p2)
emit("patch2_hash", h2)
emit("value_mac_unpin", vmac3)

# A snapshot of the same two records at version 7.
hs = lthash(zero, [], [vmac1, vmac2])
ss = snapshot_mac(hs, 7, name)
snap = fbytes(1, fvarint(1, 7)) + fbytes(2, r1) + fbytes(2, r2) + fbytes(3, ss) + fbytes(4, fbytes(1, key_id))
emit("snapshot7", snap)
emit("snapshot7_hash", hs)

print("\n".join(out))
