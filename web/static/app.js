// console application
