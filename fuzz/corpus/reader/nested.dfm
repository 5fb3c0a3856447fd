object Form1: TForm1
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
object TPaintBox
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
