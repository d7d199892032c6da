#version 120
#extension GL_ARB_texture_rectangle : enable
// Thermal Camera, first pass: the picture's brightness at a quarter of its size, each pixel the mean of a 4 x 4 block.
uniform sampler2DRect inputImage;

void main() {
    // The pixel's centre is the block's centre; four filtered reads, each
    // between four pixels, cover the block.
    vec2 at = gl_TexCoord[0].st;
    vec4 sum = texture2DRect(inputImage, at + vec2(-1.0, -1.0)) + texture2DRect(inputImage, at + vec2(1.0, -1.0)) +
               texture2DRect(inputImage, at + vec2(-1.0, 1.0)) + texture2DRect(inputImage, at + vec2(1.0, 1.0));
    sum *= 0.25;
    // Brightness of the premultiplied colour: what shows over black.
    float l = dot(sum.rgb, vec3(0.2126, 0.7152, 0.0722));
    gl_FragColor = vec4(vec3(l), sum.a);
}
