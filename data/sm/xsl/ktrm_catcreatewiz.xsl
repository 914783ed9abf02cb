<?xml version="1.0" encoding="UTF-8"?>
<!--
  Creation page of the custom package wizard. Input: the placeholder document. Parameter
  paramlist: the wizard's parameters as "<param name='N' value='V'/>" elements, names and values
  escaped (characters other than dots, digits and letters as "%26%23xHH;", characters from
  U+0100 on percent-encoded). Lists the custom package the parameters describe, with the
  wizard's fields in words.
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="ktapage.xsl"/>
  <xsl:output method="html" encoding="UTF-8" indent="no"/>
  <xsl:param name="paramlist"/>

  <xsl:variable name="hex" select="'0123456789ABCDEF'"/>
  <xsl:variable name="ascii"> !"#$%&amp;'()*+,-./0123456789:;&lt;=&gt;?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\]^_`abcdefghijklmnopqrstuvwxyz{|}~</xsl:variable>

  <!-- An escaped text with its printable ASCII references turned back into characters. -->
  <xsl:template name="unescape">
    <xsl:param name="text"/>
    <xsl:choose>
      <xsl:when test="contains($text, '%26%23x')">
        <xsl:value-of select="substring-before($text, '%26%23x')"/>
        <xsl:variable name="rest" select="substring-after($text, '%26%23x')"/>
        <xsl:variable name="code"
            select="16 * string-length(substring-before($hex, substring($rest, 1, 1)))
                    + string-length(substring-before($hex, substring($rest, 2, 1)))"/>
        <xsl:choose>
          <xsl:when test="substring($rest, 3, 1) = ';' and $code &gt;= 32 and $code &lt; 127">
            <xsl:value-of select="substring($ascii, $code - 31, 1)"/>
          </xsl:when>
          <xsl:otherwise><xsl:value-of select="concat('%26%23x', substring($rest, 1, 3))"/></xsl:otherwise>
        </xsl:choose>
        <xsl:call-template name="unescape">
          <xsl:with-param name="text" select="substring($rest, 4)"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:otherwise><xsl:value-of select="$text"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template name="rows">
    <xsl:param name="text"/>
    <xsl:variable name="item" select="substring-after($text, &quot;&lt;param name='&quot;)"/>
    <xsl:if test="$item != ''">
      <xsl:variable name="name" select="substring-before($item, &quot;' value='&quot;)"/>
      <xsl:variable name="value"
          select="substring-before(substring-after($item, &quot;' value='&quot;), &quot;'/&gt;&quot;)"/>
      <xsl:variable name="field">
        <xsl:call-template name="unescape"><xsl:with-param name="text" select="$name"/></xsl:call-template>
      </xsl:variable>
      <tr>
        <th class="name">
          <xsl:choose>
            <xsl:when test="$field = 'cspname'">Name of the custom package</xsl:when>
            <xsl:when test="$field = 'pkg'">Package</xsl:when>
            <xsl:when test="$field = 'operatingsystem'">Operating system</xsl:when>
            <xsl:otherwise><xsl:value-of select="$field"/></xsl:otherwise>
          </xsl:choose>
        </th>
        <td class="value"><xsl:call-template name="unescape"><xsl:with-param name="text" select="$value"/></xsl:call-template></td>
      </tr>
      <xsl:call-template name="rows">
        <xsl:with-param name="text" select="substring-after($item, &quot;'/&gt;&quot;)"/>
      </xsl:call-template>
    </xsl:if>
  </xsl:template>

  <xsl:template match="/">
    <xsl:variable name="list">
      <xsl:call-template name="plain"><xsl:with-param name="text" select="$paramlist"/></xsl:call-template>
    </xsl:variable>
    <html>
      <xsl:call-template name="head">
        <xsl:with-param name="title">Custom package</xsl:with-param>
      </xsl:call-template>
      <body>
        <iframe name="top" class="wizheader" src="/ktrepository/createcsp?frame=top"
                title="Wizard header" width="100%" height="110" frameborder="0"></iframe>
        <h2>Step 3: the custom package chosen</h2>
        <xsl:if test="contains(string($list), '&lt;param ')">
          <table class="grid paramlist">
            <xsl:call-template name="rows"><xsl:with-param name="text" select="string($list)"/></xsl:call-template>
          </table>
        </xsl:if>
        <xsl:choose>
          <xsl:when test="contains(string($list), &quot;&lt;param name='pkg' &quot;)">
            <p class="note">This page lists the choice; no package file is written.</p>
          </xsl:when>
          <xsl:otherwise>
            <p class="empty">No package was chosen.</p>
          </xsl:otherwise>
        </xsl:choose>
        <div class="actions"><a href="/ktrepository/createcsp?page=1">Start again</a></div>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
