// child_process from a CommonJS file.
const cp = require('child_process');
module.exports = () => cp.execSync('true');
