#!/bin/sh
# Makes a throw-away certificate authority and a server certificate for the name
# "localhost" signed by it, for the fake Bot API of the tests:
#   make_test_ca.sh <output folder>
# Output: ca.pem (the authority, to be trusted in the Wine prefix), server.pem and
# server.key (for the fake server). Keys are made fresh on every run and never leave the
# build folder. Needs only the openssl command.
set -eu

out=${1:?usage: make_test_ca.sh <output folder>}
mkdir -p "$out"
cd "$out"
rm -f ca.key ca.pem ca.srl server.key server.csr server.pem server.ext

openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 \
    -subj "/O=KivRdp tests/CN=KivRdp Test CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" \
    -keyout ca.key -out ca.pem

openssl req -new -newkey rsa:2048 -nodes -sha256 \
    -subj "/O=KivRdp tests/CN=localhost" \
    -keyout server.key -out server.csr

cat > server.ext <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid,issuer
EXT

openssl x509 -req -sha256 -days 30 -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
    -extfile server.ext -out server.pem

chmod 600 ca.key server.key
openssl verify -CAfile ca.pem server.pem >/dev/null
