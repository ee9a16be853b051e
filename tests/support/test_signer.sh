# Sourced by the signing tests: make_test_signer <folder> <password> leaves there a throwaway
# certificate authority (ca.pem, ca.key) and a code-signing certificate it issued, with its
# key, in signer.pfx under the password given: what a release is signed with, for two days.
make_test_signer() {
  local dir=$1 password=$2
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=KivRdp Test Signing Root" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=KivRdp Test Publisher" \
    -keyout "$dir/signer.key" -out "$dir/signer.csr" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >"$dir/ext"
  openssl x509 -req -in "$dir/signer.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial -days 2 \
    -extfile "$dir/ext" -out "$dir/signer.pem" 2>/dev/null
  openssl pkcs12 -export -inkey "$dir/signer.key" -in "$dir/signer.pem" -certfile "$dir/ca.pem" \
    -passout "pass:$password" -out "$dir/signer.pfx"
}
