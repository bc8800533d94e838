// age-encryption (an independent TypeScript age) as the judge of our age files and key texts.
//   keygen-pq                      prints a new post-quantum identity, then its recipient
//   recipient <identity>           prints the recipient of an identity
//   encrypt <recipient> <in> <out> [armor]
//   decrypt <identity> <in> <out>  (the input may be armored)
//   encrypt-pass <passphrase> <in> <out> / decrypt-pass <passphrase> <in> <out>
import * as age from 'age-encryption';
import { readFileSync, writeFileSync } from 'node:fs';

const [cmd, ...a] = process.argv.slice(2);
const read = (p) => new Uint8Array(readFileSync(p));
const maybeDearmor = (bytes) => {
  const text = Buffer.from(bytes).toString('latin1');
  return text.trimStart().startsWith('-----BEGIN AGE ENCRYPTED FILE-----') ? age.armor.decode(text) : bytes;
};

try {
  switch (cmd) {
    case 'keygen-pq': {
      const id = await age.generateHybridIdentity();
      console.log(id);
      console.log(await age.identityToRecipient(id));
      break;
    }
    case 'recipient': console.log(await age.identityToRecipient(a[0])); break;
    case 'encrypt': {
      const e = new age.Encrypter();
      e.addRecipient(a[0]);
      const out = await e.encrypt(read(a[1]));
      writeFileSync(a[2], a[3] === 'armor' ? age.armor.encode(out) : out);
      break;
    }
    case 'decrypt': {
      const d = new age.Decrypter();
      d.addIdentity(a[0]);
      writeFileSync(a[2], await d.decrypt(maybeDearmor(read(a[1]))));
      break;
    }
    case 'encrypt-pass': {
      const e = new age.Encrypter();
      e.setScryptWorkFactor(10);
      e.setPassphrase(a[0]);
      writeFileSync(a[2], await e.encrypt(read(a[1])));
      break;
    }
    case 'decrypt-pass': {
      const d = new age.Decrypter();
      d.addPassphrase(a[0]);
      writeFileSync(a[2], await d.decrypt(read(a[1])));
      break;
    }
    default: console.error('unknown command'); process.exit(2);
  }
} catch (e) {
  console.error(String(e));
  process.exit(1);
}
