'use strict';

// Every bench measures in fresh node processes: `node <bench> --child TASK` runs one
// measurement and prints what it returns as one JSON line; without `--child` the bench runs
// `main`, which starts those children.
function benchEntry(child, main) {
  const fail = (error) => {
    console.error(error);
    process.exit(1);
  };
  if (process.argv[2] === '--child') {
    Promise.resolve(JSON.parse(process.argv[3])).then(child).then((result) => {
      console.log(JSON.stringify(result));
      process.exit(0);
    }, fail);
  } else {
    Promise.resolve().then(main).catch(fail);
  }
}

module.exports = { benchEntry };
